// Task-scheduler scenarios in the appliance sandbox: the real library at
// the real paths ("/etc/crontab", both store copies, "/var/run/crond.pid",
// "/etc/power_sched.conf", the hook folders), driven by the sched_tool
// driver, with a stub cron daemon that records every hang-up it receives.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"

using ::testing::HasSubstr;
using ::testing::Not;
using xeto::test::Appliance;
using xeto::test::ApplianceTest;

namespace {

constexpr char kTool[] = "/usr/local/sbin/sched_tool";

// Records each hang-up it handles as one line; ends on SIGTERM. Hang-ups
// that arrive together are handled once, as by any daemon: scenarios leave
// time between the operations whose hang-ups they count.
constexpr char kCrondStub[] =
    "#!/bin/sh\n"
    "trap 'echo hup >> /tmp/crond.hups' HUP\n"
    "trap 'exit 0' TERM\n"
    "while :; do sleep 0.02 & wait $!; done\n";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Sched : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        a_.WriteFile(kTool, slurp(std::string(XETO_DRIVER_DIR) + "/xeto_sched_tool"), 0755);
        a_.WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
        a_.MakeDir("/usr/xeto/etc");
        a_.MakeDir("/usr/xeto/bin");
        // Writable whether or not this machine has a /usr/xeto of its own.
        a_.AddBind(a_.HostPath("/usr/xeto"), "/usr/xeto");
        a_.MakeDir("/var/run");
        a_.AddShim("/usr/sbin/crond", kCrondStub);
    }
    // Runs `body` (shell lines) with the stub cron daemon running; the
    // daemon is stopped once the body's hang-ups have been handled.
    xeto::test::RunResult WithCrond(const std::string &body) {
        a_.WriteFile("/tmp/scenario.sh",
                     "T=" + std::string(kTool) +
                         "\n/usr/sbin/crond & echo $! > /var/run/crond.pid\nsleep 0.2\n" + body +
                         "\nsleep 0.4\nkill $(cat /var/run/crond.pid)\nwait\n");
        return a_.Run({"/bin/sh", "/tmp/scenario.sh"});
    }
    int Hups() {
        if (!a_.Exists("/tmp/crond.hups")) return 0;
        const std::string s = a_.ReadFile("/tmp/crond.hups");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    std::string Logs() {
        std::string out;
        for (const auto &l : a_.Syslog()) out += l.text + "\n";
        return out;
    }
    Appliance a_;
};

}  // namespace

TEST_F(Sched, CreateEditRemoveRewriteTheCrontabAndHangUpCron) {
    const auto r = WithCrond(
        "$T save -1 'run hour=3' 'run min=15' cmd=/bin/true\n"
        "cp /etc/crontab /tmp/after_create\nsleep 0.2\n"
        "$T save 1 type=weekly week=0100010 'run hour=6'\n"
        "cp /etc/crontab /tmp/after_edit\nsleep 0.2\n"
        "$T delete 1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n1\n1\n");
    EXPECT_EQ(a_.ReadFile("/tmp/after_create"),
              "SHELL=/bin/sh\n15\t3\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=1\n");
    EXPECT_EQ(a_.ReadFile("/tmp/after_edit"),
              "SHELL=/bin/sh\n15\t6\t*\t*\t1,5\troot\t/tmp/xetoschedtask --run id=1\n");
    EXPECT_EQ(a_.ReadFile("/etc/crontab"), "SHELL=/bin/sh\n");
    EXPECT_EQ(a_.ReadFile("/tmp/scheduled_tasks"), a_.ReadFile("/usr/xeto/etc/scheduled_tasks"));
    EXPECT_EQ(Hups(), 3);
    EXPECT_THAT(Logs(), Not(HasSubstr("Failed to hup crond")));
}

TEST_F(Sched, AStalePidFileIsNotSignalled) {
    a_.WriteFile("/tmp/scenario.sh", std::string("sleep 5 & echo $! > /var/run/crond.pid\n") +
                                         kTool +
                                         " save -1 cmd=/bin/true\n"
                                         "kill -0 $(cat /var/run/crond.pid) && echo alive\n"
                                         "kill $(cat /var/run/crond.pid)\n");
    const auto r = a_.Run({"/bin/sh", "/tmp/scenario.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\nalive\n");
    EXPECT_THAT(Logs(), HasSubstr("Failed to hup crond."));
    EXPECT_THAT(a_.ReadFile("/etc/crontab"), HasSubstr("--run id=1\n"));
}

TEST_F(Sched, EditHooksGetTheTasksAndAHangingHookIsStopped) {
    const auto hook = [](const std::string &version, const std::string &onPre) {
        return "#!/bin/sh\n"
               "if [ \"$1\" = --sdk-mod-ver ]; then echo " +
               version +
               "; exit 0; fi\n"
               "[ \"$1\" = --pre ] && " +
               onPre + "\nenv | sort > /tmp/$(basename $0)$1\n";
    };
    a_.AddShim("/usr/libexec/task_edit/a_hook", hook("1.0", ":"));
    a_.AddShim("/usr/libexec/task_edit/b_hang", hook("1.0", "sleep 30"));
    a_.AddShim("/usr/libexec/task_edit/c_newer", hook("1.1", ":"));
    a_.AddShim("/usr/libexec/task_edit/d_major2", hook("2.0", ":"));
    a_.AddShim("/usr/local/libexec/task_edit/e_local", hook("1.0", ":"));
    const std::string longName(40, 'n');
    const auto start = std::chrono::steady_clock::now();
    const auto r = WithCrond("$T save -1 name=first\n$T save 1 'name=" + longName + "'\n");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n1\n");
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(20));

    const std::string pre = a_.ReadFile("/tmp/a_hook--pre");
    for (const std::string &line :
         {std::string("PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/xeto/sbin:/usr/xeto/bin:"
                      "/usr/local/sbin:/usr/local/bin\n"),
          std::string("RESULT=0\n"), std::string("ORG_TASK_ID=1\n"),
          std::string("ORG_BACKEND=-2\n"), std::string("ORG_NAME=first\n"),
          std::string("ORG_STATE=1\n"), std::string("ORG_TYPE=1\n"),
          std::string("ORG_WEEK=1111111\n"), std::string("NEW_TASK_ID=1\n"),
          "NEW_NAME=" + std::string(31, 'n') + "\n", std::string("NEW_LAST_WORK_HOUR=0\n")}) {
        EXPECT_THAT(pre, HasSubstr(line));
    }
    EXPECT_THAT(pre, Not(HasSubstr("HOME=")));
    EXPECT_THAT(a_.ReadFile("/tmp/a_hook--post"), HasSubstr("RESULT=0\n"));
    // The hanging hook was stopped and the others still ran after it.
    EXPECT_FALSE(a_.Exists("/tmp/b_hang--pre"));
    EXPECT_TRUE(a_.Exists("/tmp/b_hang--post"));
    EXPECT_TRUE(a_.Exists("/tmp/e_local--pre"));
    EXPECT_TRUE(a_.Exists("/tmp/e_local--post"));
    // Interface versions the module does not take are never started.
    EXPECT_FALSE(a_.Exists("/tmp/c_newer--pre"));
    EXPECT_FALSE(a_.Exists("/tmp/d_major2--pre"));
    EXPECT_THAT(Logs(), HasSubstr("Fail to execute service plugin script "
                                  "(/usr/libexec/task_edit/b_hang 4)"));
}

TEST_F(Sched, PowerScheduleWrittenPackedAndPutIntoEffect) {
    a_.WriteFile("/sys/class/rtc/rtc0/wakealarm", "");
    a_.WriteFile("/usr/xeto/bin/xeto_poweroff_feasible_check",
                 "#!/bin/sh\necho ran > /tmp/poweroff_ran\n", 0755);
    a_.SetTz("UTC");
    // Trigger times for Tuesday 2026-03-10 12:00 UTC.
    a_.SetEnv("XETO_SCHED_NOW", "1773144000");
    const auto r = WithCrond(
        "$T save -1 backend=-3 'app args=poweron' week=1000000 'run hour=7' 'run min=5'\n"
        "sleep 0.2\n"
        "$T save -1 backend=-3 'app args=poweroff' week=1111111 'run hour=23' 'run min=30'\n"
        "sleep 0.2\n"
        "cat /sys/class/rtc/rtc0/wakealarm > /tmp/alarm\n"
        "cp /etc/power_sched.conf /tmp/conf_created\n"
        "cp /etc/crontab /tmp/crontab_created\n"
        "$T save 91272330 'run hour=22'\nsleep 0.2\n"
        "$T list\n"
        "$T run 91272230\n"
        "$T delete 70010705\n");
    const time_t now = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "70010705\n91272330\n91272330\n"
              "70010705|-3|PowerOn task 0|1|2026-03-15 07:05\n"
              "91272230|-3|PowerOff task 0|1|2026-03-10 22:30\n"
              "3 \n1\n");
    EXPECT_EQ(a_.ReadFile("/tmp/conf_created"),
              "[Power On schedule]\n16844549\n[Power Off schedule]\n25106206\n");
    EXPECT_EQ(a_.ReadFile("/etc/power_sched.conf"),
              "[Power On schedule]\n[Power Off schedule]\n25105950\n");
    EXPECT_EQ(a_.ReadFile("/tmp/crontab_created"),
              "SHELL=/bin/sh\n30\t23\t*\t*\t*\troot\t/usr/xeto/bin/xeto_poweroff_feasible_check\n");
    EXPECT_EQ(a_.ReadFile("/etc/crontab"),
              "SHELL=/bin/sh\n30\t22\t*\t*\t*\troot\t/usr/xeto/bin/xeto_poweroff_feasible_check\n");
    // The wake-up alarm was set for the next Sunday 07:05, then cleared
    // with the last power-on entry.
    const time_t alarm = static_cast<time_t>(std::stoll(a_.ReadFile("/tmp/alarm")));
    struct tm tm {};
    gmtime_r(&alarm, &tm);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_hour, 7);
    EXPECT_EQ(tm.tm_min, 5);
    EXPECT_GT(alarm, now - 60);
    EXPECT_LE(alarm, now + 7 * 86400);
    EXPECT_EQ(a_.ReadFile("/sys/class/rtc/rtc0/wakealarm"), "0\n");
    EXPECT_TRUE(a_.Exists("/tmp/poweroff_ran"));
    // Each change hangs up the cron daemon (twice when it writes a
    // power-off line; the two may arrive as one).
    EXPECT_GE(Hups(), 4);
    EXPECT_LE(Hups(), 7);
}
