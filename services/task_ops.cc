// Task operations over the scheduler data.
#include "services/task_ops.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include "core/format_va.h"
#include "core/last_error.h"
#include "core/language.h"
#include "daemons/tavserv/protocol/serv_protocol.h"
#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "services/disk_identity.h"
#include "services/scheduler.h"
#include "services/scheduler_due.h"
#include "services/service_clock.h"
#include "services/service_connection.h"
#include "services/services_texts.h"

namespace tav::services {

namespace {

// Every text of the table keeps the argument order of its built-in text, so a translation
// (which the language loader accepts only with the same conversions) formats safely.
std::string format(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string out = format_va(text, args);
  va_end(args);
  return out;
}

// Builds the schedule text from the kind in TaskType. The other fields mean different things per
// kind: for a one-time task, Extra, Minor and Count are year, month and day; for a monthly one,
// Minor picks the ordinal and Extra the weekday. A kind it does not know gives an empty text.
std::string description(const SCHEDULER_TIME& s) {
  const std::string time = task_time_text(s.Hour, s.Minute, 0);
  switch (s.TaskType) {
    case kTaskManually:
      return svc_text(SvcText::kTaskManually);
    case kTaskOneTime: {
      // A date that fails the general check, or whose year lies outside 1971 to 2037, is shown
      // with its raw numbers instead of being formatted as a date.
      if (!schedule_is_valid(s) || s.Extra < 1971 || s.Extra > 2037) {
        return format("Invalid schedule time: %d, %d, %d", s.Extra, s.Minor, s.Count);
      }
      struct tm t {};
      t.tm_year = s.Extra - 1900;
      t.tm_mon = s.Minor - 1;
      t.tm_mday = s.Count;
      // mktime is called only to fill in tm_wday. Setting noon, and letting mktime decide daylight
      // saving (-1), keeps a one-hour shift from moving the date to a neighbouring day.
      t.tm_hour = 12;
      t.tm_isdst = -1;
      std::mktime(&t);
      // kSunday with an index picks a weekday name, 0 for Sunday, which matches how tm_wday
      // counts. The weekly and monthly cases index the names the same way.
      return format(svc_text(SvcText::kTaskOneTime), s.Extra, s.Minor, s.Count, svc_text(SvcText::kSunday, t.tm_wday),
                    time.c_str());
    }
    case kTaskPeriod:
      // A unit other than hours or minutes prints the count with an empty unit.
      return format(svc_text(SvcText::kTaskPeriod), s.Count,
                    s.Minor == kPeriodHour ? svc_text(SvcText::kHours)
                                           : s.Minor == kPeriodMinute ? svc_text(SvcText::kMinutes) : "");
    case kTaskDaily:
      // Minor picks the daily variant: every day, weekdays only, or otherwise the third text,
      // which takes Count.
      if (s.Minor == kDailyEvery) return format(svc_text(SvcText::kTaskDaily1), time.c_str());
      if (s.Minor == kDailyWeekday) return format(svc_text(SvcText::kTaskDaily2), time.c_str());
      return format(svc_text(SvcText::kTaskDaily3), s.Count, time.c_str());
    case kTaskWeekly: {
      std::string days;
      // Minor is a bit set of weekdays with bit 0 for Sunday. Minor 0x22 (bits 1 and 5) lists the
      // names at indexes 1 and 5, each followed by a space.
      for (int d = 0; d < 7; ++d) {
        if (s.Minor & (1 << d)) days += std::string(svc_text(SvcText::kSunday, d)) + " ";
      }
      return format(svc_text(SvcText::kTaskWeekly), s.Count, days.c_str(), time.c_str());
    }
    case kTaskMonthly:
      if (s.MonthlyKind == kMonthlyDay) return format(svc_text(SvcText::kTaskMonthly1), s.Count, time.c_str());
      // Only ordinals 0 to 4 and weekdays 0 to 6 are looked up; any other value gives an empty
      // text.
      if (s.Minor < 0 || s.Minor > 4 || s.Extra < 0 || s.Extra > 6) return "";
      return format(svc_text(SvcText::kTaskMonthly2), svc_text(SvcText::kFirst, s.Minor),
                    svc_text(SvcText::kSunday, s.Extra), time.c_str());
    default:
      return "";
  }
}

std::string last_run_text(int64_t when) {
  // A LastTime of 0 marks a task that has not run, shown as an empty text.
  if (when == 0) return "";
  const std::time_t t = std::time_t(when);
  struct tm local {};
  localtime_r(&t, &local);
  const std::string time = task_time_text(local.tm_hour, local.tm_min, local.tm_sec);
  // Chinese puts the date first, with the weekday in parentheses, then the time. Other languages
  // put the time first and let strftime spell out the date in the process's current locale.
  if (TavLangIsChinese()) {
    return format("%d-%d-%d(%s) ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  svc_text(SvcText::kSunday, local.tm_wday)) +
           time;
  }
  char date[128];
  std::strftime(date, sizeof date, " %A, %B %d, %Y", &local);
  return time + date;
}

// Copies the backup settings into a new task record and keeps, for each disk, only the partitions
// that would be backed up. Status 1 and the creation time are set here; the id is left for the
// caller to assign inside Modify.
SCHEDULER_TASK build_task(const _BACKUP_SETTING_& setting, const SCHEDULER_TIME& schedule) {
  SCHEDULER_TASK t;
  t.name = svc_text(SvcText::kNewTask);
  t.CreateTime = service_now();
  t.Status = 1;
  t.Path = setting.Path;
  t.Basename = setting.Basename;
  t.bValidImage = setting.bValidImage;
  t.BackType = setting.BackType;
  t.CompressLevel = setting.CompressLevel;
  t.Comment = setting.Comment;
  t.OverWrite = setting.OverWrite;
  t.MaxFileSize = setting.MaxFileSize;
  t.Reserved = setting.Reserved;
  t.FileSizeAuto = setting.FileSizeAuto;
  t.schedule = schedule;
  for (_DISK_INFOMATION* d = setting.Disks; d != nullptr; d = d->next) {
    SCHEDULER_DISK sd;
    sd.Device = d->path;
    sd.Model = d->model;
    sd.DiskNumber = int32_t(d->index);
    sd.Cylinders = int32_t(d->cylinders);
    sd.Heads = int32_t(d->heads);
    sd.Sectors = int32_t(d->sectors_per_track);
    sd.Length = int64_t(d->total_sectors);
    sd.DiskId = stable_disk_id(*d);
    for (const auto& p : d->parts) {
      // A partition goes in when it is a backup candidate and either its disk is selected whole or
      // the partition itself is selected.
      if (!tav_partition_is_backup(p.get()) || (d->whole_disk == 0 && p->selected == 0)) continue;
      SCHEDULER_PART sp;
      sp.Bootable = disk::part_is_bootable(*p) ? 1 : 0;
      sp.Start = int64_t(p->sector_count);
      sp.Length = int64_t(p->first_sector);
      sp.Used = int64_t(disk::part_used_sectors(*p));
      sp.DriveLetter = disk::part_drive_letter(*p);
      sd.parts.push_back(sp);
    }
    // A disk with no such partition is left out of the task entirely.
    if (!sd.parts.empty()) t.disks.push_back(std::move(sd));
  }
  return t;
}

// Tells the service that the task file changed, when this process is connected to it (it also
// reads the file again on its own before it looks for due tasks).
int changed(int result) {
  // Only a successful change (1) is announced, and the notification's own result is ignored. A
  // missing or failing service therefore never turns a saved change into a failure.
  if (result == 1 && service_initialized()) {
    (void)with_service([](ServiceClient& c) { return c.scheduler_changed(); });
  }
  return result;
}

// 1 when the service took the request; else 0 with the last error ENOTCONN (not reached) or
// EPERM (refused).
int request(const std::function<ServiceError(ServiceClient&)>& call) {
  // Without a connection no call is attempted; ENOTCONN lets callers tell this case apart from a
  // refusal.
  if (!service_initialized()) {
    set_last_error(ENOTCONN);
    return 0;
  }
  const ServiceError e = with_service(call);
  if (e.ok()) return 1;
  // Any error from the service is reported as EPERM; the service's own code is not passed on.
  set_last_error(EPERM);
  return 0;
}

}  // namespace

// Converts a 24-hour time to the 12-hour form with its word. For example, 0:00 is midnight shown
// as 12, 0:05 gives "12:05:00 AM", 12:00 is noon, 12:30 stays 12 with PM, and 14:05 becomes 2 with
// PM. An hour of 24 or more gives an empty text.
std::string task_time_text(int hour, int minute, int second) {
  const char* word;
  int shown = hour;
  if (hour == 0 && minute == 0) {
    word = svc_text(SvcText::kMidNight);
    shown = 12;
  } else if (hour == 0) {
    word = svc_text(SvcText::kAm);
    shown = 12;
  } else if (hour < 12) {
    word = svc_text(SvcText::kAm);
  } else if (hour == 12) {
    word = svc_text(minute == 0 ? SvcText::kNoon : SvcText::kPm);
  } else if (hour < 24) {
    word = svc_text(SvcText::kPm);
    shown = hour - 12;
  } else {
    return "";
  }
  char text[128];
  // Chinese puts the word before the time and drops the seconds; other languages show seconds and
  // put the word after.
  if (TavLangIsChinese()) {
    std::snprintf(text, sizeof text, "%s%d:%02d", word, shown, minute);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d:%02d %s", shown, minute, second, word);
  }
  return text;
}

// state is passed through unchanged, and each caller chooses its meaning: TavGetTask uses the
// stored Status, while TavGetAllTasks uses 0 for the running task.
TAVTASK task_summary(const SCHEDULER_TASK& task, int32_t state) {
  TAVTASK out;
  out.name = task.name;
  out.TaskType = task.schedule.TaskType;
  out.state = state;
  out.id = task.id;
  out.description = description(task.schedule);
  out.last_run = last_run_text(task.LastTime);
  return out;
}

}  // namespace tav::services

using namespace tav;
using namespace tav::services;

long TavCreateTask(const _BACKUP_SETTING_& setting, const SCHEDULER_TIME& schedule) {
  // The schedule is checked before the scheduler is touched, so a bad one changes nothing and
  // fails with EINVAL.
  if (!schedule_is_valid(schedule)) {
    set_last_error(EINVAL);
    return 0;
  }
  if (scheduler().Initialize() != 1) return 0;
  SCHEDULER_TASK task = build_task(setting, schedule);
  long id = 0;
  // The id is taken from the list inside Modify, as the list stands under its lock. Creators
  // working under the same lock therefore cannot pick the same id.
  const int ok = scheduler().Modify([&](std::vector<SCHEDULER_TASK>& tasks) {
    task.id = next_task_id(tasks);
    id = task.id;
    tasks.push_back(task);
    return true;
  });
  // The id is returned only when the save succeeded; otherwise the result is 0, with the error the
  // save left.
  return changed(ok) == 1 ? id : 0;
}

int TavDeleteTask(long id) {
  if (scheduler().Initialize() != 1) return 0;
  return changed(scheduler().Modify([&](std::vector<SCHEDULER_TASK>& tasks) {
    // The lambda returns right after erase, because the iterator is invalid afterwards. Only the
    // first task with the id is removed.
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (it->id == id) {
        tasks.erase(it);
        return true;
      }
    }
    // false carries the missing task out through Modify's result, with kErrTaskNotFound as the
    // last error.
    set_last_error(kErrTaskNotFound);
    return false;
  }));
}

int TavRenameTask(long id, const char* name) {
  if (name == nullptr) {
    set_last_error(EINVAL);
    return 0;
  }
  if (scheduler().Initialize() != 1) return 0;
  return changed(scheduler().Modify([&](std::vector<SCHEDULER_TASK>& tasks) {
    for (SCHEDULER_TASK& t : tasks) {
      if (t.id == id) {
        t.name = name;
        return true;
      }
    }
    set_last_error(kErrTaskNotFound);
    return false;
  }));
}

int TavGetTask(TAVTASK& task) {
  // Searches the list as scheduler() holds it; state is the stored Status, not whether the task
  // runs now.
  for (const SCHEDULER_TASK& t : scheduler().Tasks()) {
    if (t.id == task.id) {
      task = task_summary(t, t.Status);
      return 1;
    }
  }
  set_last_error(kErrTaskNotFound);
  return 0;
}

long TavGetRunningTask() {
  uint32_t id = 0, job = 0, status = 0;
  if (request([&](ServiceClient& c) { return c.get_running_task(&id, &job, &status); }) != 1) return -1;
  // Any status other than running reports 0, even though the service named an id.
  return status == serv::kTaskRunning ? long(id) : 0;
}

int TavGetAllTasks(std::vector<TAVTASK>& tasks) {
  tasks.clear();
  // The service is asked first, so the whole call returns 0 with an empty list when it cannot be
  // reached, rather than listing every task as idle.
  const long running = TavGetRunningTask();
  if (running < 0) return 0;
  // State is 0 for the running task and 1 for all others.
  for (const SCHEDULER_TASK& t : scheduler().Tasks()) tasks.push_back(task_summary(t, t.id == running ? 0 : 1));
  return 1;
}

int TavStartTask(long id) {
  // Ids below 1 fail with kErrTaskNotFound before the service is asked.
  if (id <= 0) {
    set_last_error(kErrTaskNotFound);
    return 0;
  }
  bool started = false;
  uint32_t reason = 0;
  if (request([&](ServiceClient& c) { return c.start_task(uint32_t(id), &started, &reason); }) != 1) return 0;
  if (started) return 1;
  // Reasons 0, 1, 2 (busy, no such task, unusable) have texts of their own.
  set_last_error(reason <= 2 ? kErrTaskRunning + reason : kErrTaskUnknown);
  return 0;
}

// Pausing sends hold_task(true) with id 0, while resuming sends hold_task(false) with the caller's
// id.
int TavPauseTask() { return request([](ServiceClient& c) { return c.hold_task(true, 0); }); }
int TavStopTask() { return request([](ServiceClient& c) { return c.stop_task(); }); }
int TavResumeTask(long id) { return request([&](ServiceClient& c) { return c.hold_task(false, uint32_t(id)); }); }
