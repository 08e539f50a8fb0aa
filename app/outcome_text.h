// The words Tolvane shows for results and outcomes: what a start, an active
// test or a gateway's submit Result means (in Chinese, without command-line
// flags), the status-area lines of a submit's outcome and of a status
// report, Msg_Id text, and the destination list of the submit form.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/cmpp_sender.h"
#include "protocol/limits.h"

namespace tolvane {

// What a result of CCmppClient::Start (or of a transport operation) means.
std::string StartResultText(int result);
// What a result of CCmppClient::ActiveTest means.
std::string ActiveTestResultText(int result);
// What a CMPP_SUBMIT_RESP's Result means.
std::string SubmitResultText(uint32_t result);

// The lines of one finished submit: one per part, then the whole.
// `wait_s`: how long an answer was awaited.
std::vector<std::string> OutcomeLines(const SendOutcome& outcome, int wait_s);
// The line of a status report (the record is a CMPP_DELIVER with
// Registered_Delivery 1): its state with what it means, and which number of
// how many and which part of how many of the submit it reports on.
std::string ReportLine(const SenderReport& report);
// What a report's Stat means ("DELIVRD": delivered; "MA:0013": the
// gateway's own code).
std::string ReportStateText(const std::string& stat);
// Remembers how many numbers and parts submit `ticket` has, for its
// reports' lines (the last 10000 submits; any thread).
void RememberSubmit(uint64_t ticket, int numbers, int parts);
// The line of an MO message (a CMPP_DELIVER with Registered_Delivery 0).
std::string MoLine(const cmpp_smgtosp& record);
// The line of a CMPP_QUERY_RESP.
std::string QueryLine(const cmpp_query_resp& answer);
// The line of a CMPP_CANCEL_RESP; `msg_id` the text of the Msg_Id asked
// for (empty when not known).
std::string CancelLine(const std::string& msg_id, uint32_t success_id);

// Splits a comma or space separated list of numbers. False with `error` set
// (naming the offending number) when the list is empty, longer than
// `kMaxDestinations` or holds a number that is not a terminal number.
using kestrix::kMaxDestinations;
bool ParseDestinations(const std::string& text, std::vector<std::string>& numbers,
                       std::string& error);

}  // namespace tolvane
