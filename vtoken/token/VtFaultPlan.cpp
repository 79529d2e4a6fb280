/*
 * Parses a fault plan into a map from exchange number to fault, counts the frames that arrive
 * whole while that map is non-empty, and keeps a bounded trail of what each counted exchange did.
 * Arm replaces the map only after every entry has parsed, then restarts the count and empties the
 * trail. Count and Record are called as a pair for each frame, Count first, because Record stamps
 * its entry with the number Count gave last. Clear stops the counting but leaves the count and the
 * trail for Spec, Exchanges and Trail to report.
 */
#include "vtoken/token/VtFaultPlan.h"

#include "vtoken/token/VtBytes.h"

#include <algorithm>
#include <cstdio>

namespace vtoken {

namespace {

// Ok is left out, so "N:ok" is not accepted as a plan entry.
const VtPlanFault kPlanKinds[] = {VtPlanFault::Lost,        VtPlanFault::Refused,    VtPlanFault::UnplugBefore,
                                  VtPlanFault::UnplugAfter, VtPlanFault::KillBefore, VtPlanFault::KillAfter};

// Exact, case-sensitive match against the names VtPlanFaultName gives.
bool ParseKind(const std::string& s, VtPlanFault& fault)
{
    for (VtPlanFault f : kPlanKinds) {
        if (s == VtPlanFaultName(f)) {
            fault = f;
            return true;
        }
    }
    return false;
}

}  // namespace

// The final return is reached only for a value outside the listed enumerators.
const char* VtPlanFaultName(VtPlanFault fault)
{
    switch (fault) {
    case VtPlanFault::Ok: return "ok";
    case VtPlanFault::Lost: return "lost";
    case VtPlanFault::Refused: return "refused";
    case VtPlanFault::UnplugBefore: return "unplug-before";
    case VtPlanFault::UnplugAfter: return "unplug-after";
    case VtPlanFault::KillBefore: return "kill-before";
    case VtPlanFault::KillAfter: return "kill-after";
    }
    return "ok";
}

bool CVtFaultPlan::Arm(const std::string& strSpec, std::string& strWhy)
{
    if (strSpec.empty()) {
        strWhy = "fault: the plan names no exchange";
        return false;
    }
    std::map<uint32_t, VtPlanFault> mapSteps;
    size_t pos = 0;
    // The "<=" lets the text after the last comma be parsed as well: "2:lost,5:refused" gives
    // "2:lost" and then "5:refused", while a trailing comma or ",," gives an empty entry that
    // fails the N:KIND check.
    while (pos <= strSpec.size()) {
        size_t end = strSpec.find(',', pos);
        if (end == std::string::npos) {
            end = strSpec.size();
        }
        std::string strEntry = strSpec.substr(pos, end - pos);
        size_t colon = strEntry.find(':');
        uint32_t ulExchange = 0;
        VtPlanFault fault = VtPlanFault::Ok;
        // VtParseCount takes at most 7 digits, so N can never exceed kMaxExchange; 0 is rejected
        // here.
        if (colon == std::string::npos || !VtParseCount(strEntry.substr(0, colon), ulExchange) || ulExchange == 0 ||
            !ParseKind(strEntry.substr(colon + 1), fault)) {
            strWhy = "fault: plan entry \"" + strEntry + "\" is not N:KIND (N 1 to " + std::to_string(kMaxExchange) +
                     ", KIND lost, refused, unplug-before, unplug-after, kill-before or kill-after)";
            return false;
        }
        if (!mapSteps.emplace(ulExchange, fault).second) {
            strWhy = "fault: the plan names exchange " + std::to_string(ulExchange) + " twice";
            return false;
        }
        // Checked after the insertion, so 16 entries pass and a 17th fails.
        if (mapSteps.size() > kMaxSteps) {
            strWhy = "fault: a plan has at most " + std::to_string(kMaxSteps) + " entries";
            return false;
        }
        pos = end + 1;
    }
    // The plan in force changes only here, once the whole text has passed.
    m_mapSteps = std::move(mapSteps);
    m_ulCount = 0;
    m_trail.clear();
    return true;
}

void CVtFaultPlan::Clear()
{
    m_mapSteps.clear();
}

VtPlanFault CVtFaultPlan::Count()
{
    if (!Armed()) {
        return VtPlanFault::Ok;
    }
    ++m_ulCount;
    // Clamping keeps the cast in range: past exchange 9999999 the lookup uses 10000000, which no
    // entry can name, so every later exchange gets Ok.
    auto it = m_mapSteps.find(static_cast<uint32_t>(std::min<uint64_t>(m_ulCount, kMaxExchange + 1)));
    return it == m_mapSteps.end() ? VtPlanFault::Ok : it->second;
}

void CVtFaultPlan::Record(CVtTrailEntry entry)
{
    if (!Armed()) {
        return;
    }
    entry.ulExchange = m_ulCount;
    // The oldest entry goes first, so the trail holds the last 4096.
    if (m_trail.size() == kMaxTrail) {
        m_trail.pop_front();
    }
    m_trail.push_back(entry);
}

std::string CVtFaultPlan::Spec() const
{
    if (!Armed()) {
        return "none";
    }
    std::string s;
    // The map iterates in ascending order, so a plan armed as "5:lost,2:refused" is reported as
    // "2:refused,5:lost".
    for (const auto& kv : m_mapSteps) {
        s += (s.empty() ? "" : ",") + std::to_string(kv.first) + ":" + VtPlanFaultName(kv.second);
    }
    return s;
}

std::string CVtFaultPlan::Trail() const
{
    std::string s;
    char szEntry[96];
    for (const CVtTrailEntry& e : m_trail) {
        // The file id is masked to four hex digits and the status word is printed in hex; the
        // exchange, FIRST and SECOND are printed in decimal.
        snprintf(szEntry, sizeof(szEntry), "%s%llu:%02X:%02X:%04X:%u:%u:%04X:%s:%s", s.empty() ? "" : " ",
                 static_cast<unsigned long long>(e.ulExchange), e.byCla, e.byIns, e.ulFileId & 0xFFFF, e.ulFirst,
                 e.ulSecond, e.wSW, e.bCarriedOut ? "yes" : "no", VtPlanFaultName(e.fault));
        s += szEntry;
    }
    return s;
}

}  // namespace vtoken
