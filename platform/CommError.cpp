/*
 * Turns a kind of port failure and an optional system error code into an ECommError whose sentence
 * names the port and says what to do next. The kind selects the sentence, and the system's own
 * words are slipped in where there are some.
 */
#include "CommError.h"

ECommError MakeCommError(ECommError::Kind kind, int osError, const std::string& device) {
  using K = ECommError::Kind;
  const std::string name = CommShownName(device);
  const std::string text = osError ? CommOsText(osError) : std::string();
  // The system's words bring their own leading space and brackets, so with osError 0 the sentence
  // closes up without a gap or an empty pair.
  const std::string os = text.empty() ? std::string() : " (" + text + ")";
  switch (kind) {
    case K::NoSuchPort:
      return ECommError(kind, osError,
                        "No serial port " + name + os +
                            ": plug the device in, refresh the port list and pick its port.");
    case K::Busy:
      return ECommError(kind, osError,
                        "Port " + name + " is busy" + os +
                            ": another program holds it; close that program and try again.");
    case K::PermissionDenied:
      return ECommError(kind, osError,
                        "Permission denied on " + name + os + ": " + kCommPermissionAdvice);
    case K::Gone:
      return ECommError(kind, osError,
                        "The device on " + name + " went away" + os +
                            ": check the cable, plug it in again and restart the update.");
    case K::NotOpen:
      return ECommError(kind, osError, "Port " + name + " is not open: open the link first.");
    case K::Other:
      break;
  }
  return ECommError(
      kind, osError,
      "Serial port " + name + " failed" + os + ": unplug the device, plug it in again and retry.");
}
