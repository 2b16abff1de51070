// Expected texts of the task scheduler's files in migration rows: sections
// of the task store as the scheduler writes them, and task lines of the
// crontab.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/migration_fixture.h"

namespace xeto::test {

// Keys of a stored task in the order the store writes them.
inline constexpr const char *kStoreKeys[] = {"id",
                                             "last work hour",
                                             "can edit owner",
                                             "can delete from ui",
                                             "edit dialog",
                                             "type",
                                             "action",
                                             "can edit from ui",
                                             "week",
                                             "app name",
                                             "name",
                                             "can run app same time",
                                             "owner",
                                             "simple edit form",
                                             "repeat hour",
                                             "listable",
                                             "app args",
                                             "state",
                                             "can run task same time",
                                             "start day",
                                             "cmd",
                                             "run hour",
                                             "edit form",
                                             "app",
                                             "run min",
                                             "start month",
                                             "can edit name",
                                             "start year",
                                             "can run from ui"};

// One section of the task store: `values` over the defaults of a new task
// (the command as text; the store keeps it in Base64).
inline std::string StoreSection(std::map<std::string, std::string> values) {
    std::map<std::string, std::string> v = {
        {"can delete from ui", "1"}, {"edit dialog", "XETO.VNP.TaskScheduler.EditDialog"},
        {"can edit from ui", "1"},   {"owner", "0"},
        {"state", "enabled"},        {"start day", "0"},
        {"edit form", ""},           {"start month", "0"},
        {"start year", "0"},         {"last work hour", "0"},
        {"repeat hour", "0"},        {"simple edit form", "0"},
        {"listable", "1"},           {"app args", ""}};
    for (auto &[k, val] : values) v[k] = val;
    char cmd[4096];
    EXPECT_EQ(XETOEncodingBase64Encode(v["cmd"].data(), v["cmd"].size(), cmd, sizeof cmd, 0), 1);
    v["cmd"] = cmd;
    std::string text = "[" + v["id"] + "]\n";
    for (const char *key : kStoreKeys) text += std::string(key) + "=" + v[key] + "\n";
    return text;
}

// The task of one self-test line.
inline std::string SmartTask(int id, const std::string &name, const std::string &disks,
                             const std::string &type, const std::string &week, int hour,
                             int minute) {
    return StoreSection(
        {{"id", std::to_string(id)},
         {"last work hour", std::to_string(hour)},
         {"can edit owner", "0"},
         {"type", week == "1111111" ? "daily" : "weekly"},
         {"action", type == "quick" ? "\"#smart:smart_desc_quick_sel#\""
                                    : "\"#smart:smart_desc_extend_sel#\""},
         {"week", week},
         {"app name", "#smart:smart_toolbar_smart_test#"},
         {"name", name},
         {"can run app same time", "1"},
         {"app args", "{\"selected_disks\":\"" + disks +
                          "\",\"test_range\":\"sel\",\"test_style\":\"" + type + "\"}"},
         {"can run task same time", "0"},
         {"cmd", "/usr/xeto/bin/xeto_smart_test --type=" + type + " --disk=sel " + disks},
         {"run hour", std::to_string(hour)},
         {"app", "XETO.VNP.TaskScheduler.SMART"},
         {"run min", std::to_string(minute)},
         {"can edit name", "1"},
         {"can run from ui", "1"}});
}

struct BackupTask {
    int id;
    std::string name, cmd, app, action, week;
    int hour, minute, lastHour = 0, repeat = 0;
};

inline std::string StoreSection(const BackupTask &t) {
    return StoreSection({{"id", std::to_string(t.id)},
                         {"last work hour", std::to_string(t.lastHour)},
                         {"can edit owner", "0"},
                         {"type", "weekly"},
                         {"action", t.action},
                         {"week", t.week},
                         {"app name", "#backup:app_name#"},
                         {"name", t.name},
                         {"can run app same time", "1"},
                         {"repeat hour", std::to_string(t.repeat)},
                         {"can run task same time", "1"},
                         {"cmd", t.cmd},
                         {"run hour", std::to_string(t.hour)},
                         {"app", t.app},
                         {"run min", std::to_string(t.minute)},
                         {"can edit name", "0"},
                         {"can run from ui", "0"}});
}

// A task store file holding `sections`.
inline std::string Store(const std::vector<std::string> &sections) {
    std::string text = "\n";
    for (const std::string &s : sections) text += s;
    return text;
}

inline std::string TaskLine(const std::string &when, int id) {
    return when + "\troot\t/tmp/xetoschedtask --run id=" + std::to_string(id) + "\n";
}

// The disk warning levels that the system configuration of every appliance
// holds, all at one value: the step that rotates them then changes nothing.
inline constexpr char kQuietInfo[] =
    "usb_disk_warning_percent=\"90\"\nsdcard_warning_percent=\"90\"\n"
    "esata_disk_warning_percent=\"90\"\nusb_partition_warning_percent=\"90\"\n"
    "sdcard_partition_warning_percent=\"90\"\nesata_partition_warning_percent=\"90\"\n";

// A row of the backup or schedule steps on an appliance whose system
// configuration holds those levels and whose defaults say it has no PCI
// wireless card (a row that names either file keeps its own).
inline MigrationCase WithQuietInfo(MigrationCase c) {
    c.before.emplace("/etc/xetoinfo.conf", kQuietInfo);
    c.before.emplace("/etc.defaults/xetoinfo.conf", "support_pci_wifi=\"no\"\n");
    return c;
}

}  // namespace xeto::test
