/*
 * Builds the RFC 5322 Date header line from a local time, zero-padding minutes and seconds and
 * writing the zone as a signed four-digit hours-and-minutes offset. formatDateHeader reads the
 * current local time and passes it to formatDateLine, which uses twoDigits and formatZoneOffset
 * for the pieces.
 */
#include "date_header.h"

#include "frame/text.h"

namespace zem {

namespace {
const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// minutes and seconds always have two digits
void twoDigits(int value, char out[3])
{
    // Values up to 9 get a leading zero, so 7 gives "07" and 42 gives "42".
    formatText(out, 3, value > 9 ? "%d" : "0%d", value);
}
} // namespace

void formatZoneOffset(int32_t value, char out[6])
{
    uint32_t magnitude;
    if (value < 0) {
        out[0] = '-';
        // Negating in unsigned arithmetic stays defined even for the most negative int32_t, where
        // signed negation would overflow.
        magnitude = 0u - static_cast<uint32_t>(value);
    } else {
        out[0] = '+';
        magnitude = static_cast<uint32_t>(value);
    }
    // the last four digits, leading zeros kept
    for (int i = 4; i >= 1; --i) {
        out[i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    out[5] = '\0';
}

int32_t formatDateLine(const plat::LocalTime& t, char* out, size_t capacity)
{
    char minute[3], second[3], zone[6];
    twoDigits(t.minute, minute);
    twoDigits(t.second, second);
    // the zone's real offset with its minutes: 5 h 30 east is +0530
    int32_t offset = t.utcOffsetMinutes;
    int32_t sign = offset < 0 ? -1 : 1;
    int32_t magnitude = offset * sign;
    // Minutes are converted to the hhmm form: -300 gives 500, then -500, which prints "-0500"; 330
    // gives 530, which prints "+0530".
    formatZoneOffset(sign * ((magnitude / 60) * 100 + magnitude % 60), zone);
    // A weekday or month outside its range falls back to "Sun" or "Jan" instead of indexing past
    // the name tables.
    const char* day = (t.weekday >= 0 && t.weekday < 7) ? dayNames[t.weekday] : "Sun";
    const char* month = (t.month >= 1 && t.month <= 12) ? monthNames[t.month - 1] : "Jan";
    return formatText(out, capacity, "Date: %s, %1d %s %d %1d:%s:%s %s", day, t.day, month, t.year, t.hour, minute,
                      second, zone);
}

int32_t formatDateHeader(char* out, size_t capacity)
{
    plat::LocalTime t{};
    plat::localTime(t);
    return formatDateLine(t, out, capacity);
}

} // namespace zem
