// What the alarm panel makes of an alarm type: its text (string id) and the
// number of the sound it plays.
#pragma once

#include <cstdint>

struct AlarmTypeInfo {
    bool accepted = false; // false: the alarm is ignored
    unsigned textId = 0;   // 0: empty text
    int sound = 0;         // 1..5, 0 none
};

// devType 4 (recorder) uses the recorder table, every other device the
// camera table; state decides type 25's text.
AlarmTypeInfo ClassifyAlarm(int32_t devType, int32_t type, int32_t state);

// The sound of a sound index (0..22); 0 for none.
int AlarmSoundOfIndex(int index);
