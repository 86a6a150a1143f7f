// The window's decisions without a window: a fake window records what it is told and runs the
// controller's timers on a fake clock.
#include <QPoint>
#include <QRect>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/LauncherController.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/core/StatusModel.h"

namespace {

using SkinLayout::Button;

// Gives each timer the short word used in the "timer" and "stop" log lines; "?" is only reached
// for a value outside the listed cases.
const char* TimerName(LauncherTimer timer)
{
    switch (timer) {
    case LauncherTimer::WorkerStart:
        return "worker";
    case LauncherTimer::Frame:
        return "frame";
    case LauncherTimer::SkinFrame:
        return "skin";
    case LauncherTimer::DownloadPoll:
        return "poll";
    case LauncherTimer::PageRetry:
        return "page retry";
    }
    return "?";
}

// Points are logged as "x,y" and rectangles as "x,y WxH", so QRect(540, 356, 521, 292) becomes
// "540,356 521x292" and log lines compare as plain strings.
std::string Text(QPoint p)
{
    return std::to_string(p.x()) + "," + std::to_string(p.y());
}

std::string Text(const QRect& r)
{
    return Text(r.topLeft()) + " " + std::to_string(r.width()) + "x" + std::to_string(r.height());
}

// Where the fake window starts and where its buttons take presses (window coordinates).
const QPoint kStartCorner(160, 100);
// This is the only point that the fake's PressButtons treats as being on a button; every other
// point, kOnNothing included, misses.
const QPoint kOnSettings(800, 300);
const QPoint kOnNothing(20, 20);

// Records every call as "<ms> <what>"; the timers tick on the fake clock when RunUntil runs.
class FakeWindow : public ILauncherWindow
{
public:
    // Fake clock in milliseconds; only RunUntil advances it, and the controller reads it through
    // the clock lambda in Harness.
    std::uint32_t now = 0;
    std::vector<std::string> log;
    // Must be set before any tick or hover, because RunUntil and HoverButtons call into it.
    LauncherController* controller = nullptr;
    QPoint position = kStartCorner;
    // Returned by ShrinkToSkin and AdvanceSkinFrame; when it is unset the skin is still, and the
    // controller starts no skin timer.
    std::optional<int> skinPeriod; // set: an animated skin with this period

    void Note(const std::string& what) { log.push_back(std::to_string(now) + " " + what); }

    // Fires every tick due up to `until`, earliest first (equal times in the order started).
    void RunUntil(std::uint32_t until)
    {
        // Each pass picks the earliest due timer, with ties going to the one started first, and
        // stops once nothing is due by `until`. The due time is advanced before OnTimer runs, so a
        // StopTimer or StartTimer call made inside OnTimer replaces that entry cleanly.
        for (;;) {
            auto next = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (next == m_timers.end() || it->second.due < next->second.due ||
                    (it->second.due == next->second.due && it->second.order < next->second.order))
                    next = it;
            if (next == m_timers.end() || next->second.due > until)
                break;
            now = next->second.due;
            next->second.due += static_cast<std::uint32_t>(next->second.period);
            controller->OnTimer(next->first);
        }
        // The clock lands exactly on `until` even when nothing fired, so an event acted on at that
        // time sees that time.
        now = until;
    }

    void StartTimer(LauncherTimer timer, int periodMs) override
    {
        // Starting a running timer again overwrites its entry: it becomes due one period from now
        // and gets a new order. For example, started at 0 with 40 ms, its first tick is at 40.
        m_timers[timer] = {periodMs, now + static_cast<std::uint32_t>(periodMs), ++m_started};
        Note(std::string("timer ") + TimerName(timer) + " " + std::to_string(periodMs));
    }
    void StopTimer(LauncherTimer timer) override
    {
        m_timers.erase(timer);
        Note(std::string("stop ") + TimerName(timer));
    }
    void ShowIntroFrame(const IntroTimeline::IntroFrame& frame) override
    {
        char level[16];
        std::snprintf(level, sizeof level, "%.2f", static_cast<double>(frame.level));
        Note("intro " + std::to_string(frame.frame) + " " + level);
    }
    void ShowWindow() override { Note("show"); }
    // In the rows the shift takes the window from (160, 100) to (288, 116), a move of (128, 16).
    std::optional<int> ShrinkToSkin(QPoint shift) override
    {
        position += shift;
        Note("shrink to " + Text(position));
        return skinPeriod;
    }
    void Compose(const IntroTimeline::Fade& fade) override
    {
        std::string what = "compose";
        if (fade.drawFaded) {
            char level[16];
            std::snprintf(level, sizeof level, " faded %.2f", static_cast<double>(fade.fadedLevel));
            what += level;
        }
        if (fade.drawOpaque)
            what += " opaque";
        Note(what);
    }
    void PaintNow() override { Note("paint"); }
    std::optional<int> AdvanceSkinFrame(bool introRunning) override
    {
        Note(introRunning ? "skin frame skipped" : "skin frame");
        // During the intro no period is returned, matching the skipped frame.
        return introRunning ? std::nullopt : skinPeriod;
    }
    QPoint Position() const override { return position; }
    void MoveTo(QPoint topLeft) override
    {
        position = topLeft;
        Note("move to " + Text(topLeft));
    }
    bool PressButtons(QPoint at) override
    {
        if (at != kOnSettings)
            return false;
        m_pressed = Button::Settings;
        Note("press settings");
        return true;
    }
    // std::exchange clears the press, so one press runs its command at most once, on the first
    // move that follows it.
    void HoverButtons(QPoint) override
    {
        // Like the buttons: the first move after a press runs the pressed button's command.
        if (const auto pressed = std::exchange(m_pressed, std::nullopt))
            controller->OnCommand(*pressed);
    }
    void EnableButton(Button which) override
    {
        Note(which == Button::EnterGame ? "enable enter game" : "enable another button");
    }
    void DisableButton(Button which) override
    {
        Note(which == Button::EnterGame ? "disable enter game" : "disable another button");
    }
    void ShowMessage(const QString& text) override { Note("message: " + text.toStdString()); }
    void Minimise() override { Note("minimise"); }
    void Close() override { Note("close"); }

private:
    struct Running
    {
        int period;
        std::uint32_t due;
        int order;
    };
    // Keyed by timer, so each timer has at most one pending entry.
    std::map<LauncherTimer, Running> m_timers;
    int m_started = 0;
    std::optional<Button> m_pressed;
};

struct Harness
{
    std::optional<std::string> gameFailure; // set: the game client does not start, for this reason
    bool repairStarts = true;               // what the patch side answers a repair request
    FakeWindow window;
    StatusModel status;
    // Members are built in declaration order, so the window and status exist before the
    // controller. Services() only captures `this`, so gameFailure and repairStarts are read when a
    // service is called, and a row may set them after construction.
    LauncherController controller{window, Services(), status, [this] { return window.now; }};
    std::unique_ptr<LauncherController> unconfigured;

    Harness() { window.controller = &controller; }

    ControllerServices Services()
    {
        // Makes a service that only logs its name, so the log shows when the controller called it.
        const auto note = [this](const char* what) { return [this, what] { window.Note(what); }; };
        ControllerServices services;
        services.startPatchWorker = note("worker");
        services.pollDownloads = note("poll");
        services.endDownloaderProgram = note("end downloader");
        services.loadGameLaunchSettings = note("game settings");
        services.createDesktopShortcut = note("shortcut");
        services.startGame = [this]() -> platform::Status {
            window.Note("game");
            if (gameFailure)
                return platform::Fail(*gameFailure);
            return {};
        };
        services.openRegisterPage = note("register");
        services.openForumPage = note("forum");
        services.runSettingsDialog = [this] {
            // Logs whether the modal scope is active during the call; this is how the rows check
            // that the dialog runs modally.
            window.Note(ModalDialogScope::IsActive() ? "settings dialog, modal"
                                                     : "settings dialog, not modal");
        };
        services.createWebPage = [this](const QRect& r) { window.Note("page at " + Text(r)); };
        services.moveWebPage = [this](const QRect& r) { window.Note("page moved to " + Text(r)); };
        services.retryWebPage = note("retry page");
        services.startRepair = [this] {
            window.Note(repairStarts ? "repair" : "repair refused");
            // The returned flag tells the controller whether the patch side took the repair.
            return repairStarts;
        };
        return services;
    }

    // A second controller over the same window, whose configuration file could not be read;
    // started, and the one the window talks to from then on.
    LauncherController& StartWithoutConfiguration()
    {
        ControllerServices services = Services();
        services.configurationProblem = [] { return QStringLiteral("找不到配置文件Launcher.ini"); };
        // The new controller shares the window and status. The window's pointer is moved to it so
        // that ticks and hovers reach it; the harness's first controller is never started.
        unconfigured =
            std::make_unique<LauncherController>(window, services, status, [this] { return window.now; });
        window.controller = unconfigured.get();
        unconfigured->Start();
        return *unconfigured;
    }

    int Count(const std::string& prefix) const
    {
        return static_cast<int>(
            std::count_if(window.log.begin(), window.log.end(), [&](const std::string& line) {
                // The comparison begins after the first space, skipping the "<ms> " prefix. "200
                // worker" counts for "worker", but "0 timer worker 200" does not, because its rest
                // starts with "timer".
                return line.compare(line.find(' ') + 1, prefix.size(), prefix) == 0;
            }));
    }
};

struct Event
{
    std::uint32_t at;
    std::function<void(Harness&)> act;
};

Event Escape(std::uint32_t at)
{
    return {at, [](Harness& h) { h.controller.OnEscape(); }};
}

// A press at `at` (window coordinates), the pointer moved by `drag` with the button held, then
// the release where it ended.
Event Click(std::uint32_t at, QPoint where, QPoint drag = {})
{
    return {at, [where, drag](Harness& h) {
                // Global coordinates are the window position plus the local point. A drag shifts
                // both by the same amount, and the release happens where the drag ended.
                const QPoint global = h.window.position + where;
                h.controller.OnPress(where, global);
                if (!drag.isNull())
                    h.controller.OnMove(where + drag, global + drag, true);
                h.controller.OnRelease(where + drag);
            }};
}

// The window system moved the window's corner to `corner` and reports it.
Event MovedByTheWindowSystem(std::uint32_t at, QPoint corner)
{
    return {at, [corner](Harness& h) {
                // The fake's position is updated first, so Position() agrees with the report the
                // controller receives.
                h.window.position = corner;
                h.controller.OnMoved(corner);
            }};
}

struct Row
{
    const char* name;
    std::vector<Event> events;
    std::uint32_t until;                             // the clock runs to here after the last event
    std::vector<std::string> expected;               // in this order, other lines between them allowed
    std::vector<std::pair<std::string, int>> counts; // lines starting (after the time) with the text
};

// The window starts at (160, 100); after the resize it stands at (288, 116), the page 252 right
// and 240 down of that. Frame ticks come every 40 ms from 40 on.
const Row kRows[] = {
    {"start: frame 0, the window and the timers; nothing else before the frame is on the screen",
     {},
     300,
     {"0 intro 0 1.00", "0 show", "0 timer worker 200", "0 timer frame 40"},
     {{"game settings", 0}, {"shortcut", 0}, {"end downloader", 0}}},
    {"once the first frame is on the screen: the game side's steps, once",
     {{30, [](Harness& h) { h.controller.OnFirstFrameShown(); }},
      {70, [](Harness& h) { h.controller.OnFirstFrameShown(); }}},
     100,
     {"0 show", "30 game settings", "30 shortcut", "30 end downloader"},
     {{"game settings", 1}, {"shortcut", 1}, {"end downloader", 1}}},
    {"the worker starts once, 200 ms after start, and its timer stops",
     {},
     1000,
     {"200 stop worker", "200 worker"},
     {{"worker", 1}}},
    {"the worker starts once also when the intro is skipped first",
     {Escape(10)},
     1000,
     {"40 shrink to 288,116", "200 worker"},
     {{"worker", 1}}},
    {"uninterrupted intro: 64 ticks of frames, the last one fading, then the resize",
     {},
     2640,
     {"40 intro 0 1.00", "80 intro 1 1.00", "1760 intro 43 1.00", "1800 intro 43 1.00", "2560 intro 43 0.05",
      "2600 shrink to 288,116", "2640 compose faded 0.13"},
     {{"intro", 65}, {"shrink", 1}, {"compose", 1}}},
    {"the fade-in ends after about a second: the page is due then, once",
     {},
     4000,
     {"3480 compose faded 0.97", "3520 compose faded 1.01 opaque", "3520 page at 540,356 521x292",
      "3560 compose opaque"},
     {{"page at", 1}}},
    {"escape during the frames: resize on the next tick, the skin opaque and the page due on the one after",
     {Escape(100)},
     200,
     {"80 intro 1 1.00", "120 shrink to 288,116", "160 compose opaque", "160 page at 540,356 521x292"},
     {{"intro", 3}}},
    {"escape during the fade-out: the skin fades in from the last level",
     {Escape(2180)},
     2300,
     {"2160 intro 43 0.55", "2200 shrink to 288,116", "2240 compose faded 0.63"},
     {{"page at", 0}}},
    {"escape after the intro changes nothing: the fade-in goes on",
     {Escape(2700)},
     2800,
     {"2760 compose faded 0.25", "2800 compose faded 0.29"},
     {{"shrink", 1}, {"intro", 65}}},
    {"from the page on, a failed load is tried again every 30 s; nothing is retried before",
     {Escape(100)},
     60200,
     {"160 page at 540,356 521x292", "160 timer page retry 30000", "30160 retry page", "60160 retry page"},
     {{"retry page", 2}}},
    {"a download poll asked for during the intro polls only once the intro is over",
     {{550, [](Harness& h) { h.controller.StartDownloadPoll(); }}},
     2900,
     {"550 timer poll 100", "2650 poll", "2750 poll", "2850 poll"},
     {{"poll", 3}}},
    {"a download poll asked for after the intro polls every 100 ms",
     {Escape(10), {200, [](Harness& h) { h.controller.StartDownloadPoll(); }}},
     520,
     {"200 timer poll 100", "300 poll", "400 poll", "500 poll"},
     {{"poll", 3}}},
    {"enter game enabled when the download side says so",
     {{300, [](Harness& h) { h.controller.EnableEnterGame(); }}},
     300,
     {"300 enable enter game"},
     {}},
    {"an animated skin starts its frames at the resize and skips none after",
     {{0, [](Harness& h) { h.window.skinPeriod = 100; }}, Escape(10)},
     300,
     {"40 shrink to 288,116", "40 timer skin 100", "140 skin frame", "240 skin frame"},
     {{"skin frame skipped", 0}}},
    {"a skin of one frame never starts its timer", {Escape(10)}, 300, {}, {{"timer skin", 0}}},
    {"a press during the intro never reaches the buttons; it drags the window",
     {Click(500, kOnSettings, {30, 5})},
     500,
     {"500 move to 190,105"},
     {{"press", 0}, {"settings dialog", 0}}},
    {"a click on settings after the intro shows the pressed button, then runs the dialog modally",
     {Escape(10), Click(300, kOnSettings)},
     300,
     {"300 press settings", "300 compose opaque", "300 paint", "300 settings dialog, modal"},
     {{"settings dialog", 1}}},
    {"a click dragged across the screen still runs its command once the button is let go",
     {Escape(10), Click(300, kOnSettings, {100, 40})},
     300,
     {"300 press settings", "300 move to 388,156", "300 settings dialog, modal"},
     {{"settings dialog", 1}}},
    {"a press off every button only drags",
     {Escape(10), Click(300, kOnNothing)},
     300,
     {},
     {{"press", 0}, {"paint", 0}}},
    {"a drag moves the page with the window in the same step",
     {Escape(10), Click(300, kOnNothing, {50, 20})},
     300,
     {"300 move to 338,136", "300 page moved to 590,376 521x292"},
     {{"move to", 1}, {"page moved", 1}}},
    {"moves the window system reports during a drag leave the page where the drag put it",
     {Escape(10),
      {300,
       [](Harness& h) {
           const QPoint global = h.window.position + kOnNothing;
           h.controller.OnPress(kOnNothing, global);
           h.controller.OnMove(kOnNothing + QPoint(9, 9), global + QPoint(9, 9), true);
           // Dragging by (9, 9) puts the window at (297, 125) and the page at (549, 365); the late
           // report of (160, 100) must not pull the page back.
           h.controller.OnMoved(kStartCorner); // a late report of where the window was
           h.controller.OnRelease(kOnNothing + QPoint(9, 9));
       }}},
     300,
     {"300 page moved to 549,365 521x292"},
     {{"page moved", 1}}},
    {"a tap, press and release at once, leaves no drag behind: the pointer then moves alone",
     {Escape(10),
      Click(300, kOnNothing),
      {300,
       [](Harness& h) {
           h.controller.OnMove(kOnNothing + QPoint(40, 0), h.window.position + kOnNothing + QPoint(40, 0),
                               false);
       }}},
     300,
     {},
     {{"move to", 0}}},
    {"a release that went elsewhere ends the drag at the next move without the button",
     {Escape(10),
      {300,
       [](Harness& h) {
           const QPoint global = h.window.position + kOnNothing;
           h.controller.OnPress(kOnNothing, global);
           // The first move reports the button as up, which ends the drag, so the later move with
           // the button held moves nothing.
           h.controller.OnMove(kOnNothing, global + QPoint(5, 0), false);
           h.controller.OnMove(kOnNothing, global + QPoint(10, 0), true);
       }}},
     300,
     {},
     {{"move to", 0}}},
    {"before the page exists a move only records its place; after, the page follows",
     {Escape(10), MovedByTheWindowSystem(60, {300, 120}), MovedByTheWindowSystem(300, {310, 127})},
     300,
     {"80 page at 552,360 521x292", "300 page moved to 562,367 521x292"},
     {{"page moved", 1}}},
};

TEST(LauncherController, TicksAndEvents)
{
    // Each row gets a fresh harness. The clock runs to each event's time before the event acts,
    // then on to `until`.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.controller.Start();
        for (const Event& event : row.events) {
            h.window.RunUntil(event.at);
            event.act(h);
        }
        h.window.RunUntil(row.until);
        auto from = h.window.log.begin();
        for (const std::string& line : row.expected) {
            // Each search starts just after the previous match, so the expected lines must appear
            // in order, with other lines allowed between them.
            const auto found = std::find(from, h.window.log.end(), line);
            ASSERT_TRUE(found != h.window.log.end()) << "no \"" << line << "\" in order";
            from = found + 1;
        }
        for (const auto& [prefix, count] : row.counts)
            EXPECT_EQ(h.Count(prefix), count) << prefix;
    }
}

TEST(LauncherController, WithoutItsConfigurationTheStatusLineSaysSoAndNoWorkerStarts)
{
    Harness h;
    h.StartWithoutConfiguration();
    // The worker timer still fires and stops at 200, but the controller starts no worker, and the
    // intro and shrink run as usual.
    h.window.RunUntil(3000);
    EXPECT_EQ(h.status.Text(StatusModel::StatusLine), QStringLiteral("找不到配置文件Launcher.ini"));
    EXPECT_EQ(h.status.Text(StatusModel::PercentLine), QString()) << "nothing before the text on its row";
    EXPECT_EQ(h.Count("worker"), 0);
    EXPECT_EQ(h.Count("stop worker"), 1);
    EXPECT_EQ(h.Count("shrink"), 1) << "the window goes on as usual";
}

struct CommandRow
{
    const char* name;
    Button button;
    std::optional<std::string> gameFailure;
    std::vector<std::string> expected; // exactly what the command does
};

TEST(LauncherController, WhatEachButtonDoes)
{
    const CommandRow rows[] = {
        {"enter game: the game starts, the launcher closes", Button::EnterGame, {}, {"0 game", "0 close"}},
        {"enter game, the client will not start: the reason shows and the launcher stays open",
         Button::EnterGame,
         "无法启动游戏客户端 Bin\\Game.exe:\n文件不存在。",
         {"0 game", "0 message: 无法启动游戏客户端 Bin\\Game.exe:\n文件不存在。"}},
        {"register", Button::Register, {}, {"0 register"}},
        {"settings", Button::Settings, {}, {"0 settings dialog, modal"}},
        {"top-up", Button::TopUp, {}, {}},
        {"forum", Button::Forum, {}, {"0 forum"}},
        {"minimise", Button::Minimise, {}, {"0 minimise"}},
        {"close", Button::Close, {}, {"0 close"}},
    };
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.gameFailure = row.gameFailure;
        // The controller is never started, so the log holds only what the command itself does, all
        // at time 0.
        h.controller.OnCommand(row.button);
        EXPECT_EQ(h.window.log, row.expected);
        // The modal flag is shared state; each command must lower it again, or the rows after
        // would see a dialog that is still modal.
        EXPECT_FALSE(ModalDialogScope::IsActive()) << "the modal flag is down again";
    }
}

struct RepairRow
{
    const char* name;
    bool polling; // core resource downloads were being polled
    bool starts;  // the patch side takes the repair
    std::vector<std::string> expected;
};

TEST(LauncherController, ARepairRequestStartsARunOrSaysToWait)
{
    // The expected refusal text is the controller's constant, decoded as UTF-8.
    const QString later = QString::fromUtf8(LauncherController::kRepairLaterText);
    const RepairRow rows[] = {
        {"idle: the repair starts and enter game waits for its end",
         false,
         true,
         {"0 stop poll", "0 repair", "0 disable enter game"}},
        {"downloads polled: the poll waits for the repair's own resource check",
         true,
         true,
         {"0 stop poll", "0 repair", "0 disable enter game"}},
        {"a run going on: refused, said on the status line, enter game as it was",
         false,
         false,
         {"0 stop poll", "0 repair refused"}},
        {"refused while downloads are polled: their poll goes on",
         true,
         false,
         {"0 stop poll", "0 repair refused", "0 timer poll 100"}},
    };
    for (const RepairRow& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.repairStarts = row.starts;
        // Polling is started and the log is then cleared, so expected lists only the repair
        // request's calls. The poll is always stopped first and restarted ("timer poll 100") only
        // when a refusal comes while polling.
        if (row.polling)
            h.controller.StartDownloadPoll();
        h.window.log.clear();
        const QString before = h.status.Text(StatusModel::StatusLine);
        h.controller.OnRepairRequested();
        EXPECT_EQ(h.window.log, row.expected);
        // A started run writes its own texts; a refusal says why.
        EXPECT_EQ(h.status.Text(StatusModel::StatusLine), row.starts ? before : later);
    }
}

TEST(LauncherController, WithoutItsConfigurationARepairHasNothingToRun)
{
    Harness h;
    LauncherController& controller = h.StartWithoutConfiguration();
    h.window.log.clear();
    controller.OnRepairRequested();
    // With no configuration, a repair calls no service and touches no timer, and the status line
    // keeps the configuration problem.
    EXPECT_TRUE(h.window.log.empty());
    EXPECT_EQ(h.status.Text(StatusModel::StatusLine), QStringLiteral("找不到配置文件Launcher.ini"));
}

TEST(LauncherController, WebPagePlacementFollowsTheWindowCorner)
{
    // The page sits 252 right and 240 down of the corner, at 521x292. A corner of (100, -20) gives
    // (352, 220), so negative coordinates are carried through unchanged.
    EXPECT_EQ(LauncherController::WebPagePlacement({0, 0}), QRect(252, 240, 521, 292));
    EXPECT_EQ(LauncherController::WebPagePlacement({100, -20}), QRect(352, 220, 521, 292));
}

} // namespace
