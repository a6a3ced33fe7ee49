// The service's background tick, assembled from the modules that own each
// step, in this order (each step isolated by the scheduler):
//   1. close database connections of threads that have ended
//   2. poll due accounts (and resume pending backfills); keep one IMAP IDLE
//      watcher per account
//   3. work other modules add to the tick (jobs::tick_hooks)
//   4. send due scheduled drafts, with the rule check and the AI review
//   5. expire agent actions pending for a day
//   6. the daily AI brief or statistical digest
#pragma once
#include <memory>

#include "jobs/scheduler.hpp"
#include "mail/smtp.hpp"

namespace velmo::app {

struct MailSchedulerOptions {
  jobs::SchedulerClock clock;  // empty: the system clock
  mail::SmtpOptions smtp;      // for scheduled drafts; tests dial their sink
};

std::unique_ptr<jobs::Scheduler> make_mail_scheduler(MailSchedulerOptions options = {});

// Fills the daily brief's agent seam (ai::set_brief_agent) with an unattended
// agent run: mode "auto", the active profile, only the brief's tools; the text
// of its "text" events is the brief. The run is cancelled when the service
// stops. Called once by the service.
void register_brief_agent();

}  // namespace velmo::app
