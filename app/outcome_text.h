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
// Registered_Delivery 1).
std::string ReportLine(const SenderReport& report);

// Splits a comma or space separated list of numbers. False with `error` set
// (naming the offending number) when the list is empty, longer than
// `kMaxDestinations` or holds a number that is not a terminal number.
using kestrix::kMaxDestinations;
bool ParseDestinations(const std::string& text, std::vector<std::string>& numbers,
                       std::string& error);

}  // namespace tolvane
