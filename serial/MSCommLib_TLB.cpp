#include "serial/MSCommLib_TLB.h"

#include "platform/commctl/OpenAt.h"
#include "platform/ole/Errors.h"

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

void TMSComm::OpenNextAt(const portmap::PortLocation& where) {
  if (const auto control = ole::Query<commctl::IOpenAt>(OleObject())) {
    ole::OleCheck(control->OpenNextAt(where));
  }
}

std::string TMSComm::ClosePort() {
  try {
    SetPortOpen(false);
  } catch (const ole::EOleException& e) {
    if (e.ErrorCode() != ole::MakeHResult(true, ole::kFacilityControl, kErrorHandedOver)) throw;
    return e.Message();
  }
  return {};
}
