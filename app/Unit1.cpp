#include "app/Unit1.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/Press.h"
#include "base/TerminalText.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"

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
  // The frame is remembered as the board's state, as every program's is: otherwise a later
  // per-output change from a script would switch back relays this press switched. Recording
  // never adds a dialog: what goes wrong with it is one line on standard error. The wait for
  // another program's frame on the same line stays within a press's own bound.
  app::PressOptions options;
  options.record.emplace();
  options.record->patience = std::chrono::seconds(5);
  options.record->problem = [](const std::string& problem) {
    std::fprintf(stderr, "vostem: %s\n", base::TerminalText(problem).c_str());
  };
  // An interlock's dead time between two frames may be seconds: the window keeps painting
  // meanwhile, and what the user does waits until the press is over.
  options.record->wait = [](std::chrono::milliseconds time) { Application->Wait(time); };
  // The ticks show what the board has: when an interlock's first frame went out and the second
  // did not, that is neither what was ticked nor what was there before.
  options.record->left = [this](relay::Outputs board) {
    TCheckBox* const boxes[] = {ChkOutput_1, ChkOutput_2, ChkOutput_3, ChkOutput_4};
    for (int n = 1; n <= relay::Outputs::kCount; ++n) boxes[n - 1]->SetChecked(board.IsOn(n));
  };
  const app::PressResult result = app::Press(*MSComm1,
                                             {TxtPort->Text(),
                                              TxtAddress->Text(),
                                              {ChkOutput_1->Checked(), ChkOutput_2->Checked(),
                                               ChkOutput_3->Checked(), ChkOutput_4->Checked()}},
                                             options);
  const std::string_view message = app::OutcomeMessage(result.outcome);
  if (!message.empty()) ShowMessage(std::string(message));
  // Outputs the board's rules forbid are the user's to change, as a bad address is: the same
  // box, the ticks left as they are for the next try.
  if (result.outcome == app::Outcome::BreaksRule) ShowMessage(result.note);
  // Sent, but not known to have arrived: a note, not an error.
  if (result.outcome == app::Outcome::HandedOver) ShowMessage(result.note + ".");
}
