/*
 * Gives a link state its text; a value outside the enumerators also reads "not-connected".
 */
#include "TPlantSource.h"

namespace halden::plant {

const char* LinkStateName(TPlantLinkState state) {
  switch (state) {
    case TPlantLinkState::Live:
      return "live";
    case TPlantLinkState::NoReply:
      return "no-reply";
    case TPlantLinkState::NotConnected:
      break;
  }
  return "not-connected";
}

}  // namespace halden::plant
