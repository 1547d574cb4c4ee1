#include "app/Unit1.h"

#include <string>
#include <string_view>

#include "action/Press.h"
#include "platform/vcl/Dialogs.h"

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
  const action::PressResult result =
      action::Press(*MSComm1, {TxtPort->Text(),
                               TxtAddress->Text(),
                               {ChkOutput_1->Checked(), ChkOutput_2->Checked(),
                                ChkOutput_3->Checked(), ChkOutput_4->Checked()}});
  const std::string_view message = action::OutcomeMessage(result.outcome);
  if (!message.empty()) ShowMessage(std::string(message));
}
