/*
 * Turns an alarm's device type, type number and state into a text id and a sound number through
 * constant tables, keeping no state.
 */
#include "alarms/alarm_types.h"

namespace {

// Entry 0 is the sound of recorder types above 14; the camera path never reads it.
constexpr int kSoundOfIndex[23] = {5, 4, 4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 1, 1, 1, 2, 2, 2, 5, 5, 1, 1, 1};

// Camera table: string ids of types 1..24 (25 chooses by state).
constexpr unsigned kCameraText[25] = {0,   403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413,  414,
                                      415, 416, 417, 418, 419, 420, 421, 422, 426, 427, 1419, 1420};

// Recorder table: string ids of types 1..14 (9 ignored).
constexpr unsigned kRecorderText[15] = {0, 428, 429, 430, 431, 432, 433, 434, 435, 0, 436, 437, 438, 439, 444};

} // namespace

int AlarmSoundOfIndex(int index)
{
    return index >= 0 && index < 23 ? kSoundOfIndex[index] : 0;
}

// Recorder sounds skip the ignored type 9, so type 10 reads index 9 and gets sound 3. Camera types
// index directly; 23 to 25 lie past the sound table and get 0.
AlarmTypeInfo ClassifyAlarm(int32_t devType, int32_t type, int32_t state)
{
    AlarmTypeInfo info;
    if (devType == 4) {
        if (type <= 0 || type == 9)
            return info;
        info.accepted = true;
        if (type > 14) {
            info.sound = AlarmSoundOfIndex(0);
            return info;
        }
        info.textId = kRecorderText[type];
        info.sound = AlarmSoundOfIndex(type <= 8 ? type : type - 1);
        return info;
    }
    if (type <= 0 || type > 25)
        return info;
    info.accepted = true;
    info.textId = type == 25 ? (state != 0 ? 1086u : 1087u) : kCameraText[type];
    info.sound = AlarmSoundOfIndex(type);
    return info;
}
