// The customer's backlight limits: two keys of customercfg.txt in the update
// root, written into the stored board record with their marker, and a stamp
// of where they came from and when the file was last changed.
#pragma once

// 0 when stored, unchanged, or refused as out of range (a warning line);
// -1 when the file's status cannot be read; 2 when the partition does not
// open or map.
int UpdateCustcfg(const char* path);
// The step of the configuration pass: 0 when UpdateCustcfg gave 0, else 1.
int CheckAndUpdatacustcfg();
