/*
 * Builds the table of command handlers, turns bulk-fault names into values and back, and keeps the
 * token's device-level state. CVtToken holds a working state next to its last stored copy and that
 * copy's fingerprint: handlers change the working state, and SaveIfChanged either stores it
 * through the saver or rolls it back. Plug, Unplug and PowerCycle drop everything volatile (the
 * exchange in progress, the session key, authentication, challenge and button wait) while the
 * persistent state survives. The remaining methods serve the handlers: the button policy, the
 * one-time auth code, the session key and identifier, the derived keys, and the text report of
 * Describe.
 */
#include "vtoken/token/VtToken.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace vtoken {

namespace {

// Master key of the external authentication.
const uint8_t kExternalAuthMaster[16] = {0x3F, 0x7A, 0x19, 0xC2, 0xE0, 0x5B, 0x4D, 0x88,
                                         0x61, 0xA2, 0xF0, 0xC9, 0x3E, 0x17, 0xB6, 0xD4};

}  // namespace

// The key puts CLA in the high byte and INS in the low byte; adding the same pair again replaces
// the earlier handler.
void CVtCommandTable::Add(uint8_t byCla, uint8_t byIns, VtHandler handler)
{
    m_map[static_cast<uint16_t>((byCla << 8) | byIns)] = std::move(handler);
}

// Returns a pointer into the table's own map, or null for a pair with no handler.
const VtHandler* CVtCommandTable::Find(uint8_t byCla, uint8_t byIns) const
{
    auto it = m_map.find(static_cast<uint16_t>((byCla << 8) | byIns));
    return it == m_map.end() ? nullptr : &it->second;
}

// The function-local static is built once, on the first call; since Add overwrites, a later
// registration wins if two register the same CLA and INS.
const CVtCommandTable& CVtCommandTable::Builtin()
{
    static const CVtCommandTable table = [] {
        CVtCommandTable t;
        VtRegisterChipCommands(t);
        VtRegisterPinCommands(t);
        VtRegisterContainerCommands(t);
        VtRegisterFileCommands(t);
        VtRegisterKeyCommands(t);
        VtRegisterCryptoCommands(t);
        VtRegisterProductCommands(t);
        return t;
    }();
    return table;
}

// "stall" means one stall and "stall:N" needs N of at least 1; "short:N" allows N from 0 to 3. On
// false from the stall: or short: forms, fault has already been set, so the outputs mean something
// only when the result is true.
bool VtParseFault(const std::string& s, VtFault& fault, uint32_t& ulArg)
{
    ulArg = 0;
    if (s == "none") {
        fault = VtFault::None;
    } else if (s == "stall") {
        fault = VtFault::Stall;
        ulArg = 1;
    } else if (s.compare(0, 6, "stall:") == 0) {
        fault = VtFault::Stall;
        return VtParseCount(s.substr(6), ulArg) && ulArg >= 1;
    } else if (s == "bad-tag") {
        fault = VtFault::BadTag;
    } else if (s == "csw-status") {
        fault = VtFault::CswStatus;
    } else if (s.compare(0, 6, "short:") == 0) {
        fault = VtFault::Short;
        return VtParseCount(s.substr(6), ulArg) && ulArg <= 3;
    } else if (s == "long") {
        fault = VtFault::Long;
    } else if (s == "garbage") {
        fault = VtFault::Garbage;
    } else if (s == "no-csw") {
        fault = VtFault::NoCsw;
    } else {
        return false;
    }
    return true;
}

// Stall is always printed with its count, so "stall" comes back as "stall:1".
std::string VtFaultName(VtFault fault, uint32_t ulArg)
{
    switch (fault) {
    case VtFault::None: return "none";
    case VtFault::Stall: return "stall:" + std::to_string(ulArg);
    case VtFault::BadTag: return "bad-tag";
    case VtFault::CswStatus: return "csw-status";
    case VtFault::Short: return "short:" + std::to_string(ulArg);
    case VtFault::Long: return "long";
    case VtFault::Garbage: return "garbage";
    case VtFault::NoCsw: return "no-csw";
    }
    return "none";
}

// Accepts "now", "never" or "after:N" with 1 to 7 digits; ButtonPressed reads N with stoul on the
// strength of this form.
bool VtValidButtonPolicy(const std::string& s)
{
    uint32_t ul = 0;
    return s == "now" || s == "never" || (s.compare(0, 6, "after:") == 0 && VtParseCount(s.substr(6), ul));
}

// The stored copy and its fingerprint start equal to the initial state, so SaveIfChanged saves
// nothing until a handler changes it.
CVtToken::CVtToken(CVtTokenState state, Saver saver)
    : m_state(std::move(state)), m_saver(std::move(saver)), m_stored(m_state), m_vStoredPrint(m_state.Fingerprint())
{
}

// Compares fingerprints rather than whole states. With no saver, a change is simply accepted; if
// the saver fails, the working state reverts to the last stored copy and false is returned, which
// CompleteWrite turns into a memory-failure answer.
bool CVtToken::SaveIfChanged()
{
    VtBytes vNow = m_state.Fingerprint();
    if (vNow == m_vStoredPrint) {
        return true;
    }
    if (m_saver && !m_saver(m_state)) {
        // Not stored: the change did not happen.
        m_state = m_stored;
        return false;
    }
    m_stored = m_state;
    m_vStoredPrint = std::move(vNow);
    return true;
}

// The fault already applied to the current exchange is dropped, but m_armedFault and the plan are
// left untouched, so they still apply after a replug or power cycle.
void CVtToken::ResetVolatile()
{
    m_phase = Phase::Command;
    m_ulExpected = 0;
    m_bDiscard = false;
    m_vFrame.clear();
    m_bHaveAnswer = false;
    m_vAnswer.clear();
    m_vIn.clear();
    m_bInHalted = m_bOutHalted = false;
    m_ulStallsLeft = 0;
    m_fault = VtFault::None;
    VtWipe(m_vTransferKey);
    m_abySid[0] = m_abySid[1] = 0;
    m_bHostAuthenticated = false;
    ClearAuthCode();
    m_challenge = {};
    CancelButtonWait();
}

// Acts only when unplugged, so a repeated Plug neither resets the token nor bumps the generation,
// which counts plug-ins.
void CVtToken::Plug()
{
    if (!m_state.bPlugged) {
        ResetVolatile();
        m_state.bPlugged = true;
        m_state.ulGeneration++;
        m_state.bKernelDriver = true;  // the kernel binds its driver to a new device
    }
}

// Resets every time, even when the token is already unplugged.
void CVtToken::Unplug()
{
    m_state.bPlugged = false;
    ResetVolatile();
}

// Leaves the plugged flag, the generation and the kernel-driver flag as they are.
void CVtToken::PowerCycle()
{
    ResetVolatile();
}

// 0 queries (1 when a driver is bound), 1 detaches and 2 attaches; the negative returns carry the
// libusb codes named beside them.
int CVtToken::KernelDriver(uint8_t byAction)
{
    switch (byAction) {
    case 0: return m_state.bKernelDriver ? 1 : 0;
    case 1:
        if (!m_state.bKernelDriver) {
            return -5;  // LIBUSB_ERROR_NOT_FOUND
        }
        m_state.bKernelDriver = false;
        return 0;
    case 2:
        if (m_state.bKernelDriver) {
            return -6;  // LIBUSB_ERROR_BUSY
        }
        m_state.bKernelDriver = true;
        return 0;
    default: return -2;  // LIBUSB_ERROR_INVALID_PARAM
    }
}

bool CVtToken::SetButton(const std::string& strPolicy)
{
    if (!VtValidButtonPolicy(strPolicy)) {
        return false;
    }
    m_state.strButton = strPolicy;
    CancelButtonWait();
    return true;
}

// A wait belongs to one INS: a call for a different INS starts over at zero polls. With "after:2"
// the first two calls return false (polls 0 to 1 to 2) and the third returns true and ends the
// wait; "after:0" is true at once. "never" keeps the wait pending, which Describe shows as
// button-waiting.
bool CVtToken::ButtonPressed(uint8_t byIns)
{
    const std::string& p = m_state.strButton;
    if (p == "now") {
        return true;
    }
    if (!m_bButtonPending || m_byButtonIns != byIns) {
        m_bButtonPending = true;
        m_byButtonIns = byIns;
        m_ulButtonPolls = 0;
    }
    if (p == "never") {
        return false;
    }
    uint32_t ulAfter = static_cast<uint32_t>(std::stoul(p.substr(6)));
    if (m_ulButtonPolls >= ulAfter) {
        CancelButtonWait();
        return true;
    }
    m_ulButtonPolls++;
    return false;
}

void CVtToken::CancelButtonWait()
{
    m_bButtonPending = false;
    m_byButtonIns = 0;
    m_ulButtonPolls = 0;
}

void CVtToken::SetAuthCode(uint32_t ulPinType, const VtBytes& vCode)
{
    m_vAuthCode = vCode;
    m_ulAuthPinType = ulPinType;
}

void CVtToken::ClearAuthCode()
{
    VtWipe(m_vAuthCode);
    m_ulAuthPinType = 0;
}

// Compared in constant time; an empty stored code never matches.
bool CVtToken::AuthCodeValid(const uint8_t* pbyCode, size_t nLen) const
{
    return !m_vAuthCode.empty() && pbyCode != nullptr && nLen == m_vAuthCode.size() &&
           CRYPTO_memcmp(pbyCode, m_vAuthCode.data(), nLen) == 0;
}

// The first two key bytes become the session identifier, so the key needs at least two bytes.
void CVtToken::SetTransferKey(const VtBytes& vKey)
{
    m_vTransferKey = vKey;
    m_abySid[0] = vKey[0];
    m_abySid[1] = vKey[1];
}

// A challenge counts only if one is held and it was issued for this INS.
const CVtToken::CChallenge* CVtToken::Challenge(uint8_t byIns) const
{
    return !m_challenge.vValue.empty() && m_challenge.byIns == byIns ? &m_challenge : nullptr;
}

// Encrypts the MD5 of the chip serial under the fixed master key with the token's algorithm and
// keeps the first 16 bytes; empty when the cipher fails or yields fewer than 16.
VtBytes CVtToken::ExternalAuthKey() const
{
    VtBytes vOut;
    VtBytes vMaster(kExternalAuthMaster, kExternalAuthMaster + 16);
    if (VtSymCrypt(AlgByte(), true, vMaster, VtMd5(m_state.vChipSerial), vOut) != VtSymResult::Ok ||
        vOut.size() < 16) {
        return {};
    }
    vOut.resize(16);
    return vOut;
}

VtPkey CVtToken::AuthKey() const
{
    const VtBytes& v = m_state.vAuthKey;
    // For 0x13 the stored key must be exactly 97 bytes, split into its first 32 and the remaining
    // 65; any other size gives null. Other algorithms keep DER.
    if (AlgByte() == 0x13) {
        if (v.size() != 32 + 65) {
            return nullptr;
        }
        return VtSm2FromParts(VtBytes(v.begin(), v.begin() + 32), VtBytes(v.begin() + 32, v.end()));
    }
    return VtPrivateFromDer(v);
}

VtPkey CVtToken::PinTransferKey() const
{
    return VtPrivateFromDer(m_state.vPinTransferKey);
}

std::string CVtToken::Describe() const
{
    const CVtTokenState& s = m_state;
    char szName[64];
    // Only the low byte of the bus and the address is used, padded to three digits: bus 1 at
    // address 7 gives bus_001 and addr_007.
    snprintf(szName, sizeof(szName), "Mirel&pid_f00d&bus_%03u&addr_%03u", s.ulBus & 0xFF, s.ulAddress & 0xFF);
    std::string out;
    auto line = [&out](const std::string& k, const std::string& v) { out += k + ": " + v + "\n"; };
    auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
    line("id", s.strId);
    line("serial", s.strSerial);
    line("label", s.strLabel);
    line("chip-serial", VtHex(s.vChipSerial));
    // Any algorithm byte other than 0x13 is reported with the 0x03 label.
    line("algorithm", s.ulAlgByte == 0x13 ? "0x13 (SM2/SM4)" : "0x03 (RSA/3DES)");
    line("key-id", std::to_string(s.ulKeyId));
    line("file-space", std::to_string(s.ulFileSpace));
    line("bus", std::to_string(s.ulBus));
    line("address", std::to_string(s.ulAddress));
    line("device-name", szName);
    line("plugged", yes(s.bPlugged));
    line("generation", std::to_string(s.ulGeneration));
    line("kernel-driver", yes(s.bKernelDriver));
    line("button", s.strButton);
    line("button-waiting", yes(m_bButtonPending));
    line("pending-fault", VtFaultName(m_armedFault, m_ulArmedArg));
    line("plan", m_plan.Spec());
    line("plan-exchanges", std::to_string(m_plan.Exchanges()));
    line("exchanges", std::to_string(m_ulExchanges));
    line("auth-key-signed-by", s.bAuthSignedByProduct ? "product" : "foreign");
    line("host-authenticated", yes(m_bHostAuthenticated));
    line("session-key", yes(!m_vTransferKey.empty()));
    line("auth-code", m_vAuthCode.empty() ? "none" : "valid for pin type " + std::to_string(m_ulAuthPinType));
    // Index 0 of aPins is reported as the SO PIN, index 1 as the user PIN.
    static const char* const kPin[2] = {"so-pin", "user-pin"};
    for (int i = 0; i < 2; ++i) {
        line(std::string(kPin[i]) + "-max-retries", std::to_string(s.aPins[i].ulMaxRetries));
        line(std::string(kPin[i]) + "-retries-left", std::to_string(s.aPins[i].ulRetriesLeft));
        line(std::string(kPin[i]) + "-default", yes(s.aPins[i].bDefault));
    }
    line("files", std::to_string(s.mapFiles.size()));
    line("records", std::to_string(s.mapRecords.size()));
    // After the short fields: up to 4096 entries on one line.
    line("plan-trail", m_plan.Trail());
    return out;
}

}  // namespace vtoken
