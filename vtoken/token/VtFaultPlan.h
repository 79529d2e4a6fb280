// A plan of faults by exchange number (control sub-command `fault S plan`).
//
// From the moment a plan is armed the token counts the frames that arrive
// whole, from every connection (1 is the first one after arming), and
// applies to exchange N the fault the plan names for it, whichever process
// sent it.  Every counted exchange leaves an entry in a bounded trail: what
// the command was, whether the token carried it out, and the fault applied,
// so that a test judges a run by what happened in it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace vtoken {

enum class VtPlanFault : uint8_t {
    Ok,            // no fault at this exchange
    Lost,          // carried out; the host reads no answer, status wrapper status 1
    Refused,       // not carried out; answered 6F 00 with no payload
    UnplugBefore,  // not carried out; the token is unplugged at once
    UnplugAfter,   // carried out and stored, then unplugged before its answer is read
    KillBefore,    // not carried out; the sending process gets SIGKILL
    KillAfter,     // carried out and stored, then the sending process gets SIGKILL
};

const char* VtPlanFaultName(VtPlanFault fault);

// Whether the token carries out (hands to its handler) a frame under this fault.
inline bool VtPlanCarriesOut(VtPlanFault fault)
{
    return fault != VtPlanFault::Refused && fault != VtPlanFault::UnplugBefore && fault != VtPlanFault::KillBefore;
}

// One counted exchange.
struct CVtTrailEntry {
    uint64_t ulExchange = 0;
    uint8_t byCla = 0;
    uint8_t byIns = 0;
    uint32_t ulFileId = 0;      // file commands; 0 for every other command
    uint32_t ulFirst = 0;       // create: the size; read and write: the offset
    uint32_t ulSecond = 0;      // read: Le; write: the chunk's length
    uint16_t wSW = 0;           // status word of the token's answer; 0 when it made none
    bool bCarriedOut = false;   // the command reached its handler and what it changed is stored
    VtPlanFault fault = VtPlanFault::Ok;
};

class CVtFaultPlan {
public:
    static constexpr size_t kMaxSteps = 16;
    static constexpr size_t kMaxTrail = 4096;     // the trail keeps the last ones
    static constexpr uint32_t kMaxExchange = 9999999;

    // Arms the plan "N:KIND,N:KIND,...": counting starts again with the
    // next exchange and the trail is emptied.  False with the reason when
    // the text is no plan; the plan in force then stays.
    bool Arm(const std::string& strSpec, std::string& strWhy);
    // No more faults and no more counting; the trail stays readable until
    // the next plan is armed.
    void Clear();
    bool Armed() const { return !m_mapSteps.empty(); }  // a plan names one exchange or more

    // Counts a frame that arrived whole (only while armed) and gives the
    // fault the plan names for it.
    VtPlanFault Count();
    // What happened to the exchange counted last (nothing while disarmed).
    void Record(CVtTrailEntry entry);

    // "none", or the plan in force as N:KIND,... in exchange order.
    std::string Spec() const;
    uint64_t Exchanges() const { return m_ulCount; }
    // The trail's entries, oldest first, separated by spaces; each
    // N:CLA:INS:FID:FIRST:SECOND:SW:CARRIED:FAULT (see vtoken/README.md).
    std::string Trail() const;

private:
    std::map<uint32_t, VtPlanFault> m_mapSteps;  // by exchange number
    uint64_t m_ulCount = 0;
    std::deque<CVtTrailEntry> m_trail;
};

}  // namespace vtoken
