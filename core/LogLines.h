// The lines the session adds to the window's log, as the window has always shown them (their
// spelling included: scripts on the lines match them). Front ends and tests name them from here.
#pragma once

inline constexpr char kLogPortNotOpened[] = "Error when try to open the COM Port.";
inline constexpr char kLogNotInBoot[] = "Error Hardware not in BOOT";
inline constexpr char kLogProtection[] = "Protection...";
inline constexpr char kLogProtectionBad[] = "There is a problem";
inline constexpr char kLogProtectionOk[] = "OK";
inline constexpr char kLogBlank[] = "";
inline constexpr char kLogFirmware[] = "Firmware";
inline constexpr char kLogFileNotFound[] = "Error File not found";
inline constexpr char kLogWriting[] = "Write in progress...";
inline constexpr char kLogWriteFailed[] = "Errore while write firmware.";
inline constexpr char kLogReadBackIn[] = "Read-back file in ";  // followed by the folder
inline constexpr char kLogReading[] = "Read in progress...";
inline constexpr char kLogReadFailed[] = "Errore while read firmware.";
inline constexpr char kLogCompareFailed[] = "Error after read";
inline constexpr char kLogUpdated[] = "Update made with succes";
inline constexpr char kLogHoldsImage[] = "The device holds the image";
