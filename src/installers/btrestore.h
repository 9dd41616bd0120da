// Brings the Bluetooth stack's files in /oem into place after an update.
#pragma once

// For each of the stack's sixteen files: a copy the application package left
// in /oem/app replaces it, a missing one is restored from the system's
// reserve copies in /system/res/bluetooth; each then gets its label and
// mode, the daemons their own labels.  Always 0.
int CheckAndRestoreBtFiles();
