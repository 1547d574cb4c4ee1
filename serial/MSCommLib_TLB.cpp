#include "serial/MSCommLib_TLB.h"

using namespace MSCommLib;

namespace {

// Lets the window definition name the control by its class.
const ComponentClassRegistration<TMSComm> registration("TMSComm");

}  // namespace

TMSComm::TMSComm(TComponent* owner) : TOleControl(owner) { CreateInstance(); }

void TMSComm::InitControlData() {
  TControlData& data = ControlData();
  data.ClassID = CLASS_MSComm;
  data.EventIID = DIID_DMSCommEvents;
  data.EventDispIDs = {DISPID_OnComm};
  data.Flags = 0;  // background, text colour, font and enabled state are not kept in step
  data.Version = 300;
  data.FontIDs.clear();
  data.PictureIDs.clear();
}
