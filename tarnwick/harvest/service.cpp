// chromedriver's readiness, asked the way its own clients ask: GET /status.
#include "harvest/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tarnwick::harvest {
namespace {

constexpr std::chrono::milliseconds kStatusTimeout{1000};  // as Selenium's own check
// Cap on the bytes gathered from chromedriver. Once the answer grows past 64 KiB without a
// complete body, fetch_status gives up and returns "", which says_ready reads as not ready.
constexpr std::size_t kLongestAnswer = 64 * 1024;

// Owns one non-blocking, close-on-exec TCP descriptor and closes it when the scope ends, so every
// early return of fetch_status releases it. Copying is deleted so the descriptor is closed exactly
// once.
class Socket {
public:
    // The descriptor is non-blocking so that connect, send and recv never wait past the deadline.
    // A failed socket() leaves fd_ negative, which fetch_status checks before using it.
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits until fd is ready for `events` or the deadline passes.
bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The time left is recomputed on each pass, so a poll cut short by a signal (EINTR) or timing
    // out resumes with only the remaining milliseconds. A deadline already passed returns false
    // without polling.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        // The timeout fits in an int because every deadline passed in is at most kStatusTimeout
        // ahead.
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The whole answer of chromedriver on 127.0.0.1:port to GET /status, or ""
// when it does not answer in time. Runs without the GIL.
std::string fetch_status(int port) {
    // One deadline covers connect, send and receive together, so the whole exchange takes at most
    // about a second.
    const auto deadline = std::chrono::steady_clock::now() + kStatusTimeout;
    Socket s;
    if (s.fd() < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket, connect normally fails with EINPROGRESS. Writability then only
    // means the attempt finished, and SO_ERROR tells whether it succeeded, for example
    // ECONNREFUSED while nothing listens yet.
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !wait_until(s.fd(), POLLOUT, deadline)) return {};
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
    }
    // Connection: close asks the server to end the connection after its answer, so the server
    // closing is one of the two ways the read loop below ends.
    const std::string request = "GET /status HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the process. The
        // send fails with an error instead, and the function returns "".
        const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_until(s.fd(), POLLOUT, deadline)) return {};
        } else {
            return {};
        }
    }
    // Until the server closes, or the body its Content-Length announces is in.
    std::string answer;
    char buffer[4096];
    for (;;) {
        // The head is searched again after each read, because the blank line may arrive split
        // across two reads.
        const std::size_t head_end = answer.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string head = answer.substr(0, head_end);
            // HTTP header names are case-insensitive, so the head is lowered before searching.
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Searching from "\r\n" matches the header only at the start of a line; 17 is the
            // length of "\r\ncontent-length:" and 4 that of the blank line. Example: a head with
            // "content-length: 42" followed by 42 body bytes returns at once, without waiting for
            // the close.
            const std::size_t at = head.find("\r\ncontent-length:");
            if (at != std::string::npos &&
                answer.size() - head_end - 4 >= std::strtoul(head.c_str() + at + 17, nullptr, 10))
                return answer;
        }
        if (answer.size() > kLongestAnswer || !wait_until(s.fd(), POLLIN, deadline)) return {};
        const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        // Zero from recv means the server closed, so what arrived is the whole answer, with or
        // without a Content-Length.
        if (n == 0) return answer;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return {};
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether an answer to GET /status says 200 and {"value": {"ready": true}}.
bool says_ready(State& st, const std::string& answer) {
    // Only a status line of HTTP/1.1 or HTTP/1.0 with status 200 passes, so "" from a failed fetch
    // is not ready. Checking the prefix first also guarantees nine characters for the compare at
    // offset 9.
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0) return false;
    if (answer.compare(9, 3, "200") != 0) return false;
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    Ref json = import_attr("json");
    // "replace" keeps invalid UTF-8 from failing the decode. Text that is not JSON makes
    // json.loads raise ValueError, which is cleared and read as not ready.
    Ref body = Ref::checked(PyUnicode_DecodeUTF8(answer.data() + head_end + 4,
                                                 static_cast<Py_ssize_t>(answer.size() - head_end - 4), "replace"));
    Ref status = Ref::steal(PyObject_CallMethodOneArg(json.get(), st.n.loads, body.get()));
    if (!status) {
        clear_only(PyExc_ValueError);
        return false;
    }
    if (!PyDict_Check(status.get())) return false;
    Ref value = dict_item(status.get(), st.browser.value);
    if (!value || !PyDict_Check(value.get())) return false;
    Ref ready = dict_item(value.get(), st.browser.ready);
    // Only the object True counts: {"ready": 1} or {"ready": "true"} gives false.
    return ready.get() == Py_True;
}

// chromedriver_ready(port), a function of the module: what local_service
// gives each service as its is_connectable(), bound to its port.
PyObject* status_ready(PyObject* module, PyObject* port_object) noexcept {
    return trampoline([&] {
        State& st = state(module);
        // A non-integer or overflowing argument raises. An integer outside 1..65535 just reports
        // not ready.
        const long port = PyLong_AsLong(port_object);
        if (port == -1 && PyErr_Occurred()) throw_error_set();
        if (port <= 0 || port > 65535) return Ref::borrow(Py_False);
        std::string answer;
        // The GIL is let go for the socket exchange, which may last up to the deadline. says_ready
        // needs it again to run json.
        Py_BEGIN_ALLOW_THREADS
        answer = fetch_status(static_cast<int>(port));
        Py_END_ALLOW_THREADS
        return Ref::borrow(says_ready(st, answer) ? Py_True : Py_False);
    });
}

// METH_O: the function takes exactly one positional argument, passed as port_object.
PyMethodDef status_ready_def = {"chromedriver_ready", status_ready, METH_O,
                                "chromedriver_ready(port)\n--\n\nWhether chromedriver on this port answers "
                                "its /status as ready for new sessions."};

bool is_selenium_webdriver(PyObject* webdriver) {
    Ref selenium;
    // Without an importable selenium.webdriver the Ref stays empty, so any webdriver is treated as
    // not Selenium's.
    swallow_matching(PyExc_ImportError, [&] { selenium = import_attr("selenium.webdriver"); });
    return selenium && selenium.get() == webdriver;
}

}  // namespace

Ref local_service(State& st, PyObject* module, PyObject* webdriver) {
    if (!is_selenium_webdriver(webdriver)) return {};
    Ref service_class = import_attr("selenium.webdriver.chrome.service", "Service");
    // With a remembered driver path, the Service gets it as executable_path; otherwise the Service
    // is built without one.
    Ref service = st.driver_path ? call_kw(service_class.get(), {}, {{"executable_path", st.driver_path}})
                                 : call_kw(service_class.get(), {}, {});
    // service.is_connectable = functools.partial(chromedriver_ready, service.port)
    Ref port = getattr(service.get(), st.browser.port);
    Ref module_name = Ref::checked(PyModule_GetNameObject(module));
    // The function is bound to the module so status_ready reaches the module state through
    // state(module). The module's name serves as the function's module name.
    Ref ready = Ref::checked(PyCFunction_NewEx(&status_ready_def, module, module_name.get()));
    Ref partial = import_attr("functools", "partial");
    // partial(chromedriver_ready, port) takes no arguments, so a call of service.is_connectable()
    // becomes chromedriver_ready(port).
    Ref check_port = call_kw(partial.get(), {ready.get(), port.get()}, {});
    check(PyObject_SetAttr(service.get(), st.browser.is_connectable, check_port.get()));
    return service;
}

void remember_found(State& st, PyObject* service, PyObject* options) {
    // Only the first found paths are kept: once a driver path is remembered, later calls change
    // nothing. An empty or non-text service path leaves both unset.
    if (st.driver_path) return;
    Ref path = getattr(service, st.browser.path);
    if (!PyUnicode_Check(path.get()) || PyUnicode_GET_LENGTH(path.get()) == 0) return;
    Ref browser = getattr(options, st.browser.binary_location);
    // The browser path is stored only together with the driver path, and only when the options
    // named a non-empty one.
    Py_XSETREF(st.driver_path, path.new_ref());
    if (PyUnicode_Check(browser.get()) && PyUnicode_GET_LENGTH(browser.get()) > 0)
        Py_XSETREF(st.browser_path, browser.new_ref());
}

void name_found_browser(State& st, PyObject* options) {
    // Options that already name a non-empty binary_location keep it; only otherwise is the
    // remembered Chrome filled in.
    if (!st.browser_path) return;
    Ref named = getattr(options, st.browser.binary_location);
    if (PyUnicode_Check(named.get()) && PyUnicode_GET_LENGTH(named.get()) > 0) return;
    check(PyObject_SetAttr(options, st.browser.binary_location, st.browser_path));
}

}  // namespace tarnwick::harvest
