#include "app/Unit1.h"

#include <cstdint>
#include <optional>

#include "platform/vcl/Dialogs.h"
#include "relay/Frame.h"
#include "relay/Inputs.h"

TFrmMain* FrmMain = nullptr;

namespace {

const TPublished<TFrmMain> kPublished{
    "TFrmMain",
    {
        PublishedField("ChkOutput_1", &TFrmMain::ChkOutput_1, "TCheckBox"),
        PublishedField("ChkOutput_2", &TFrmMain::ChkOutput_2, "TCheckBox"),
        PublishedField("ChkOutput_3", &TFrmMain::ChkOutput_3, "TCheckBox"),
        PublishedField("ChkOutput_4", &TFrmMain::ChkOutput_4, "TCheckBox"),
        PublishedField("Label1", &TFrmMain::Label1, "TLabel"),
        PublishedField("Label2", &TFrmMain::Label2, "TLabel"),
        PublishedField("TxtPort", &TFrmMain::TxtPort, "TEdit"),
        PublishedField("TxtAddress", &TFrmMain::TxtAddress, "TEdit"),
        PublishedField("Button1", &TFrmMain::Button1, "TButton"),
        PublishedField("MSComm1", &TFrmMain::MSComm1, "TMSComm"),
    },
    {{"Button1Click", &TFrmMain::Button1Click}},
};

}  // namespace

TFrmMain::TFrmMain(TComponent* owner) : TForm(owner) { ReadDefinition(*this, kPublished); }

void TFrmMain::Button1Click(TObject* /*Sender*/) {
  // Every way out closes the port: the normal end, an early return after an input error and
  // an error of the serial control. An error raised while closing after another error
  // replaces it, since it is the later one and says what state the port is in.
  try {
    SendOutputs();
  } catch (...) {
    ClosePortIfOpen();
    throw;
  }
  ClosePortIfOpen();
}

void TFrmMain::SendOutputs() {
  const std::optional<std::int32_t> port = relay::ReadPortNumber(TxtPort->Text());
  if (!port) {
    ShowMessage(relay::kInvalidPortMessage);
    return;
  }
  MSComm1->SetCommPort(*port);
  MSComm1->SetSettings(u"2400,N,8,1");

  const std::uint8_t mask = relay::OutputMask(ChkOutput_1->Checked(), ChkOutput_2->Checked(),
                                              ChkOutput_3->Checked(), ChkOutput_4->Checked());

  const std::optional<std::int32_t> address = relay::ReadBoardAddress(TxtAddress->Text());
  if (!address) {
    ShowMessage(relay::kInvalidAddressMessage);
    return;
  }

  const std::string frame = relay::BuildFrame(*address, mask);
  MSComm1->SetPortOpen(true);
  MSComm1->SetOutput(ole::AnsiTextVariant(frame));
  MSComm1->SetPortOpen(false);
}

void TFrmMain::ClosePortIfOpen() {
  if (MSComm1->PortOpen()) MSComm1->SetPortOpen(false);
}
