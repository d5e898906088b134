#include "app/run_lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/entry.h"
#include "base/text.h"
#include "ui/report.h"
#include "tests/support/message_box_probe.h"
#include "tests/support/standins.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

// The entry point's telling in a run that someone watches: a box.
void showBox(std::string_view title, std::string_view text, uintptr_t flags) { messageBox(title, text, flags); }

using namespace std::chrono_literals;

const std::string kInstall = "C:\\Users\\Jan de Vries\\AppData\\Local\\Programs\\KorvaLendo";

// Takes the lock on a thread of its own, which holds it until release() or
// until the object goes; with abandon(), the thread ends without releasing it.
class OtherRun {
public:
    explicit OtherRun(std::string install) {
        std::promise<bool> taken;
        auto took = taken.get_future();
        thread_ = std::thread([this, install, taken = std::move(taken)]() mutable {
            auto lock = takeRunLock(install);
            std::optional<RunLock> held;
            if (lock && *lock) held.emplace(std::move(**lock));
            taken.set_value(held.has_value());
            std::unique_lock<std::mutex> guard(mutex_);
            ended_.wait(guard, [this] { return end_; });
            if (abandon_ && held) leftBehind_.emplace(std::move(*held));  // the thread ends owning it
        });
        taken_ = took.get();
    }
    ~OtherRun() { release(); }

    bool taken() const { return taken_; }
    void release() { finish(false); }
    void abandon() { finish(true); }

private:
    void finish(bool abandon) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            end_ = true;
            abandon_ = abandon;
        }
        ended_.notify_all();
        thread_.join();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    bool end_ = false;
    bool abandon_ = false;
    bool taken_ = false;
    std::optional<RunLock> leftBehind_;
    std::thread thread_;
};

// What takeRunLock gives on this thread: "taken", "busy" or the error text.
std::string tryTake(const std::string& install) {
    auto lock = takeRunLock(install);
    if (!lock) return lock.error().message();
    return *lock ? "taken" : "busy";
}

// The lock's name; a name that cannot be formed fails the test.
std::wstring lockName(std::string_view installDirectory) {
    Expected<std::wstring> name = runLockName(installDirectory);
    EXPECT_TRUE(name) << name.error().message();
    return name.value_or(L"");
}

TEST(RunLockName, OneNamePerFolderInTheSessionNamespace) {
    std::wstring name = lockName(kInstall);
    const std::wstring prefix = L"Local\\KorvaLendo.Setup.";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << toUtf8(name);
    std::wstring digest = name.substr(prefix.size());
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos) << toUtf8(name);

    // Every spelling of one folder: letter case, a trailing separator, "."
    // and ".." elements.
    for (const std::string& same :
         {std::string("c:\\users\\jan de vries\\appdata\\local\\programs\\korvalendo"),
          std::string("C:\\USERS\\JAN DE VRIES\\APPDATA\\LOCAL\\PROGRAMS\\KORVALENDO"), kInstall + "\\",
          std::string("C:\\Users\\Jan de Vries\\AppData\\.\\Local\\Temp\\..\\Programs\\KorvaLendo")}) {
        EXPECT_EQ(lockName(same), name) << same;
    }
    // Letters beyond ASCII compare without regard to case as well.
    EXPECT_EQ(lockName("C:\\Users\\Zoë Ölçek\\AppData\\Local\\Programs\\KorvaLendo"),
              lockName("C:\\USERS\\ZOË ÖLÇEK\\APPDATA\\LOCAL\\PROGRAMS\\KORVALENDO"));

    // Other users, other profiles, other drives: other locks.
    for (const std::string& other : {std::string("C:\\Users\\Sanne\\AppData\\Local\\Programs\\KorvaLendo"),
                                     std::string("D:\\Users\\Jan de Vries\\AppData\\Local\\Programs\\KorvaLendo"),
                                     std::string("\\\\server\\profiles\\Jan\\AppData\\Local\\Programs\\KorvaLendo"),
                                     std::string()}) {
        EXPECT_NE(lockName(other), name) << other;
    }
}

TEST(RunLockName, RelativeFolderIsTheFolderItNamesAndLongPathsStayShort) {
    testing::TempDir dir;
    {
        testing::ScopedCurrentDirectory here(dir.path());
        EXPECT_EQ(lockName("Local\\Programs\\KorvaLendo"), lockName(dir / "Local\\Programs\\KorvaLendo"));
    }
    std::string deep = "C:\\Users\\Jan";
    while (deep.size() < 1000) deep += "\\een map met een lange naam";
    std::wstring name = lockName(deep + "\\Programs\\KorvaLendo");
    EXPECT_EQ(name.size(), lockName(kInstall).size());
    EXPECT_NE(name, lockName(deep + "\\Programs\\KorvaLendo2"));
}

TEST(RunLock, OneHolderAtATimeAndFreeAgainWhenReleased) {
    const std::string install = kInstall + "-" + std::to_string(GetCurrentProcessId()) + "-a";
    {
        OtherRun first(install);
        ASSERT_TRUE(first.taken());
        EXPECT_EQ(tryTake(install), "busy");
        // Another folder is not held up.
        EXPECT_EQ(tryTake(install + "-ander"), "taken");
        first.release();
        EXPECT_EQ(tryTake(install), "taken");
    }
    // Held here, the lock keeps the other thread out until it goes.
    {
        auto lock = takeRunLock(install);
        ASSERT_TRUE(lock && *lock);
        OtherRun second(install);
        EXPECT_FALSE(second.taken());
    }
    OtherRun third(install);
    EXPECT_TRUE(third.taken());
}

// A run killed while it holds the lock leaves it abandoned: the next run
// takes it.
TEST(RunLock, AbandonedLockIsTaken) {
    const std::string install = kInstall + "-" + std::to_string(GetCurrentProcessId()) + "-b";
    OtherRun killed(install);
    ASSERT_TRUE(killed.taken());
    killed.abandon();
    EXPECT_EQ(tryTake(install), "taken");
    {
        auto lock = takeRunLock(install);
        ASSERT_TRUE(lock && *lock);
        OtherRun next(install);
        EXPECT_FALSE(next.taken()) << "the abandoned lock, taken, keeps others out";
    }
}

// The entry point's use: the folder from LOCALAPPDATA, and one box without
// owner under the mode's title when another run holds it.
TEST(RunLock, SecondRunIsToldOnceAndGetsNoLock) {
    testing::TempDir profile;
    testing::ScopedEnv localAppData("LOCALAPPDATA", profile.path());
    OtherRun first(profile / "Programs\\KorvaLendo");
    ASSERT_TRUE(first.taken());

    for (const char* title : {"KorvaLendo installeren", "KorvaLendo verwijderen"}) {
        testing::MessageBoxProbe probe;
        auto refused = takeRunLockOrTell(title, showBox);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Outcome::anotherRun);
        // The box is modal: shown and answered before the call returns.
        ASSERT_TRUE(probe.waitFor(1, 30s));
        auto boxes = probe.seen();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, title);
        EXPECT_EQ(boxes[0].text,
                  "KorvaLendo wordt al geïnstalleerd of verwijderd. Wacht tot dat klaar is en probeer het daarna "
                  "opnieuw.");
        EXPECT_EQ(boxes[0].icon, static_cast<UINT>(MB_ICONERROR));
        EXPECT_EQ(boxes[0].owner, nullptr);
    }

    first.release();
    testing::MessageBoxProbe probe;
    EXPECT_TRUE(takeRunLockOrTell("KorvaLendo installeren", showBox));
    EXPECT_TRUE(probe.seen().empty());
}

// Without LOCALAPPDATA there is no install folder; such runs still exclude
// one another, and hold up no run that has a folder.
TEST(RunLock, EmptyLocalAppDataHasALockOfItsOwn) {
    testing::ScopedEnv localAppData("LOCALAPPDATA", std::nullopt);
    OtherRun first("");
    ASSERT_TRUE(first.taken());
    EXPECT_EQ(tryTake(""), "busy");
    EXPECT_EQ(tryTake(kInstall + "-" + std::to_string(GetCurrentProcessId()) + "-c"), "taken");
    testing::MessageBoxProbe probe;
    EXPECT_FALSE(takeRunLockOrTell("KorvaLendo verwijderen", showBox));
    EXPECT_TRUE(probe.waitFor(1, 30s));
}

}  // namespace
}  // namespace korva
