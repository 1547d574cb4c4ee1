#pragma once

#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"
#include "serial/MSCommLib_TLB.h"

// The main window: four outputs, the port and the board address, and the button that sends
// the board its command.
class TFrmMain : public TForm {
 public:
  TCheckBox* ChkOutput_1 = nullptr;
  TCheckBox* ChkOutput_2 = nullptr;
  TCheckBox* ChkOutput_3 = nullptr;
  TCheckBox* ChkOutput_4 = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* Label2 = nullptr;
  TEdit* TxtPort = nullptr;
  TEdit* TxtAddress = nullptr;
  TButton* Button1 = nullptr;
  TMSComm* MSComm1 = nullptr;

  explicit TFrmMain(TComponent* owner);
  const char* ClassName() const override { return "TFrmMain"; }

  void Button1Click(TObject* Sender);
};

extern TFrmMain* FrmMain;
