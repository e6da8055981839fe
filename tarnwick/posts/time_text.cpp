// Time texts rendered in UTC: a text that ends in "Z" must be UTC whatever
// the machine's zone.
//
// While the module-level name `datetime` still holds the class the import
// bound, the two fixed formats are rendered here directly, with the
// interpreter's own conversion rules (microseconds rounded half to even,
// exactly as datetime.fromtimestamp rounds them). Anything else (another
// format, a replaced `datetime`, a value that is not an exact int or a finite
// float, a moment outside the years 1000 to 9999) goes through the Python calls,
// which give the result or raise their own error.
#include "posts/time_text.h"

#include "posts/names.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tarnwick::posts {
namespace {

// Seconds since the epoch of 1000-01-01T00:00:00 and 9999-12-31T23:59:59: the
// range in which "%Y" is four digits and every conversion is exact.
constexpr std::int64_t kFirstSecond = -30610224000LL;
constexpr std::int64_t kLastSecond = 253402300799LL;

struct Moment {
    std::int64_t seconds;
    long micros;  // 0 .. 999999
};

// The interpreter's round-half-to-even of a double (as datetime.fromtimestamp rounds).
double round_half_even(double x) {
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

// The timestamp as whole seconds and microseconds, when the fast path applies.
bool moment_of(PyObject* timestamp, Moment& out) {
    if (PyLong_CheckExact(timestamp)) {
        int overflow = 0;
        long long s = PyLong_AsLongLongAndOverflow(timestamp, &overflow);
        if (overflow || (s == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (s < kFirstSecond || s > kLastSecond) return false;
        out = {s, 0};
        return true;
    }
    if (PyFloat_CheckExact(timestamp)) {
        const double d = PyFloat_AS_DOUBLE(timestamp);
        if (!std::isfinite(d)) return false;
        double intpart;
        volatile double floatpart = std::modf(d, &intpart);  // volatile: keep the rounding as written
        floatpart = floatpart * 1e6;
        floatpart = round_half_even(floatpart);
        if (floatpart >= 1e6) {
            floatpart = floatpart - 1e6;
            intpart += 1.0;
        } else if (floatpart < 0) {
            floatpart = floatpart + 1e6;
            intpart -= 1.0;
        }
        if (!(intpart >= double(kFirstSecond) && intpart <= double(kLastSecond))) return false;
        out = {std::int64_t(intpart), long(floatpart)};
        return true;
    }
    return false;
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_of(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day, int(rest / 3600), int(rest % 3600 / 60), int(rest % 60)};
}

char* digits(char* p, long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = char('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// "%Y-%m-%dT%H:%M:%SZ", or with ".%f" before the "Z".
Ref render(const Moment& m, bool with_micros) {
    const Civil t = civil_of(m.seconds);
    char buf[32];
    char* p = buf;
    p = digits(p, t.year, 4);
    *p++ = '-';
    p = digits(p, t.month, 2);
    *p++ = '-';
    p = digits(p, t.day, 2);
    *p++ = 'T';
    p = digits(p, t.hour, 2);
    *p++ = ':';
    p = digits(p, t.minute, 2);
    *p++ = ':';
    p = digits(p, t.second, 2);
    if (with_micros) {
        *p++ = '.';
        p = digits(p, m.micros, 6);
    }
    *p++ = 'Z';
    const Py_ssize_t len = p - buf;
    Ref text = Ref::checked(PyUnicode_New(len, 127));
    std::memcpy(PyUnicode_1BYTE_DATA(text.get()), buf, std::size_t(len));
    return text;
}

// Which fixed format this is: 0 none, 1 whole seconds, 2 with microseconds.
int fixed_format(const PostNames& n, PyObject* format) {
    if (format == n.post_time_format) return 1;
    if (format == n.page_time_format) return 2;
    return 0;
}

}  // namespace

Ref utc_time_text(Parser& p, PyObject* timestamp, PyObject* format) {
    const PostNames& n = p.n;
    Ref datetime = p.datetime();
    if (datetime.get() == p.st.datetime_class) {
        Moment m;
        if (const int kind = fixed_format(n, format); kind && moment_of(timestamp, m)) return render(m, kind == 2);
    }
    p.count_foreign_call();
    Ref moment = Ref::checked(PyObject_CallMethodObjArgs(datetime.get(), n.fromtimestamp, timestamp, p.st.utc, nullptr));
    return Ref::checked(PyObject_CallMethodOneArg(moment.get(), n.strftime, format));
}

Ref utc_now_text(Parser& p, PyObject* format) {
    const PostNames& n = p.n;
    Ref datetime = p.datetime();
    if (datetime.get() == p.st.datetime_class) {
        if (const int kind = fixed_format(n, format)) {
            // datetime.now reads the system clock and floors it to microseconds.
            timespec ts;
            if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
                Moment m{std::int64_t(ts.tv_sec), long(ts.tv_nsec / 1000)};
                if (m.seconds >= kFirstSecond && m.seconds <= kLastSecond) return render(m, kind == 2);
            }
        }
    }
    p.count_foreign_call();
    Ref moment = Ref::checked(PyObject_CallMethodOneArg(datetime.get(), n.now, p.st.utc));
    return Ref::checked(PyObject_CallMethodOneArg(moment.get(), n.strftime, format));
}

}  // namespace tarnwick::posts
