// qxflash report: a line's figures from its record files, per image (or station, tags, day) and
// overall: devices, ok, failed by reason kind, stopped, first-pass yield, seconds per phase, the
// slowest devices; as text, CSV or JSON, and a page with charts.
#pragma once

#include <string>

#include "Options.h"

// A UTC time in ISO 8601 as --since and --until take it ("2026-12-17", "2026-12-17T06:00",
// "2026-12-17T06:00:05.5Z") in the record's own form ("2026-12-17T06:00:00.000Z"), so that
// the two compare as text. False when text is no such time.
bool RecordTime(const std::string& text, std::string& normalized);

// What --by takes: station, tag, tag:KEY, image, day.
bool ReportByKnown(const std::string& text);
