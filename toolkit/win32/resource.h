// Resource identifiers of the window program (qxupdate.rc).
#pragma once

#define IDI_RETRY 101
#define IDI_CANCEL 102
