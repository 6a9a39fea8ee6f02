// Tests of the log line's prefix maker: the compiler's function text cut to
// "Class::Method", for the function kinds the program logs from, in the forms
// both GCC and Clang write them; and the line PLATFORM_LOG hands the sink.
#include "platform/log_where.h"
#include "platform/logsink.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Text(qelm::LogWhere w)
{
    return std::string(w.name, static_cast<std::size_t>(w.length));
}

std::string Cut(const char* pretty)
{
    return std::string(pretty + qelm::logwhere::Begin(pretty), static_cast<std::size_t>(qelm::logwhere::Size(pretty)));
}

// Worked out while compiling, or this does not build.
constexpr const char kMethod[] = "void ns::Widget::Paint(int) const";
static_assert(qelm::logwhere::Begin(kMethod) == 9 && qelm::logwhere::Size(kMethod) == 13);

TEST(LogWhere, CutsTheCompilersFunctionTextToClassAndMethod)
{
    struct {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"void FreeFunction()", "FreeFunction"},
        {"int main(int, char**)", "main"},
        {"void CVideoWnd::AddWatch(const char*, int)", "CVideoWnd::AddWatch"},
        {"CVideoWnd::CVideoWnd(QWidget*)", "CVideoWnd::CVideoWnd"},
        {"CVideoWnd::~CVideoWnd()", "CVideoWnd::~CVideoWnd"},
        {"const char* CVideoWnd::Name() const", "CVideoWnd::Name"},
        {"const char *CVideoWnd::Name() const", "CVideoWnd::Name"},
        {"std::map<int, std::string> Store::All()", "Store::All"},
        // namespaces: the last two parts; an anonymous namespace is none of them
        {"void qelm::realdev::LogOnce(const string&, const string&)", "realdev::LogOnce"},
        {"void qelm::realdev::Link::Open()", "Link::Open"},
        {"void {anonymous}::Helper()", "Helper"},
        {"void qelm::{anonymous}::Helper()", "Helper"},
        {"void qelm::(anonymous namespace)::Helper()", "Helper"},
        {"void {anonymous}::Feed::Push(int)", "Feed::Push"},
        // a lambda logs as the function it is written in
        {"CVideoWnd::AddWatch(int)::<lambda()>", "CVideoWnd::AddWatch"},
        {"CVideoWnd::AddWatch(int)::<lambda(int)>::<lambda()>", "CVideoWnd::AddWatch"},
        {"auto CVideoWnd::AddWatch(int)::(anonymous class)::operator()() const", "CVideoWnd::AddWatch"},
        {"auto CVideoWnd::AddWatch(int)::(lambda at video_wnd.cpp:12:5)::operator()() const", "CVideoWnd::AddWatch"},
        // operators keep their symbol
        {"bool ns::Widget::operator==(const ns::Widget&) const", "Widget::operator=="},
        {"bool ns::Widget::operator<(const ns::Widget&) const", "Widget::operator<"},
        {"ns::Widget& ns::Widget::operator<<(int)", "Widget::operator<<"},
        {"void ns::Widget::operator()(int) const", "Widget::operator()"},
        {"ns::Widget::operator bool() const", "Widget::operator bool"},
        {"bool ns::Widget::operator bool() const", "Widget::operator bool"},
        {"std::ostream& operator<<(std::ostream&, const Point&)", "operator<<"},
        // templates: a function template without its arguments, a class template as written
        {"void Convert(T) [with T = int]", "Convert"},
        {"void ns::Widget::Take(T) [with T = double]", "Widget::Take"},
        {"ns::Widget::Take<double>(double)::<lambda()>", "Widget::Take"},
        {"void Box<T>::Put(T) [with T = int]", "Box<T>::Put"},
        {"void Box<int>::Put(T) [T = int]", "Box<int>::Put"},
        {"void Box<std::pair<int, int> >::Put(T) [T = std::pair<int, int>]", "Box<std::pair<int, int> >::Put"},
        // a lambda outside any function: its own text, whole
        {"<lambda()>", "<lambda()>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cut(c.pretty), c.name) << c.pretty;
}

// The same kinds of function, as the compiler building this names them.
namespace probe {

qelm::LogWhere FreeFunction()
{
    return QELM_LOG_WHERE;
}

namespace {
qelm::LogWhere Hidden()
{
    return QELM_LOG_WHERE;
}
} // namespace

template <typename T>
qelm::LogWhere Convert(T)
{
    return QELM_LOG_WHERE;
}

struct Widget {
    qelm::LogWhere Paint() const { return QELM_LOG_WHERE; }
    qelm::LogWhere Later() const
    {
        return [] { return QELM_LOG_WHERE; }();
    }
    qelm::LogWhere operator()(int) const { return QELM_LOG_WHERE; }
    bool operator==(const Widget&) const
    {
        seen = QELM_LOG_WHERE;
        return true;
    }
    template <typename T>
    qelm::LogWhere Take(T) const
    {
        return QELM_LOG_WHERE;
    }
    mutable qelm::LogWhere seen{"", 0};
};

} // namespace probe

TEST(LogWhere, NamesTheFunctionAsThisCompilerWritesIt)
{
    probe::Widget w;
    (void)(w == w);
    struct {
        qelm::LogWhere where;
        const char* name;
    } cases[] = {
        {probe::FreeFunction(), "probe::FreeFunction"},
        {probe::Hidden(), "Hidden"},
        {probe::Convert(1.5), "probe::Convert"},
        {w.Paint(), "Widget::Paint"},
        {w.Later(), "Widget::Later"},
        {w(3), "Widget::operator()"},
        {w.seen, "Widget::operator=="},
        {w.Take('x'), "Widget::Take"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.where), c.name);
}

TEST(LogWhere, PlatformLogPutsTheWriterBeforeTheText)
{
    std::string got;
    qelm::SetPlatformLogSink([&](int, const std::string& line) { got = line; });
    PLATFORM_LOG(kLogError, "stream %d refused: %s", 4, "rtsp://127.0.0.1/x");
    qelm::SetPlatformLogSink({});
    EXPECT_EQ(got, "LogWhere_PlatformLogPutsTheWriterBeforeTheText_Test::TestBody(): stream 4 refused: rtsp://127.0.0.1/x");
}

} // namespace
