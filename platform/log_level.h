// Levels of the program log's lines, numbered as syslog numbers them; the
// log writes every level from 1 to 255 (0 writes nothing).
#pragma once

enum LogLevel : int {
    kLogAlert = 1,
    kLogCritical = 2,
    kLogError = 3,
    kLogWarning = 4,
    kLogNotice = 5,
    kLogInfo = 6,
};
