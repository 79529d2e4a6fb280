// Control sub-commands of the daemon: create tokens, plug and unplug them,
// set the button policy, inject faults, show state.
#include "vtoken/daemon/VtServer.h"

#include <cstdio>
#include <map>
#include <set>

namespace vtoken {

namespace {

// The PIN lengths the middleware verifies; a token made with another PIN
// could never be logged in to.
constexpr size_t kMinPinLength = 6;
// Both bounds are checked only in CtlInit for --user-pin and --so-pin; the refusal text there
// spells out 6 and 16, so changing these also means changing that message.
constexpr size_t kMaxPinLength = 16;

// Printed verbatim by help, appended to every UsageError answer and exported through
// VtCommandUsage, so it must follow the parsing in CtlInit and Control.
const char kUsage[] =
    "commands:\n"
    "  init --serial S [--label L] [--alg 0x13|3] [--bus B] [--address A]\n"
    "       [--user-pin P] [--so-pin P] [--user-retries N] [--so-retries N]\n"
    "       [--chip-sn HEX] [--key-id N] [--file-space N] [--unplugged] [--foreign-signature]\n"
    "  plug S | unplug S\n"
    "  button S now|after:N|never\n"
    "  fault S stall|stall:N|bad-tag|csw-status|short:N|long|garbage|no-csw|none\n"
    "  fault S plan N:KIND[,N:KIND...]   (at most 16; KIND lost|refused|unplug-before|\n"
    "       unplug-after|kill-before|kill-after; N = 1 is the next exchange)\n"
    "  show S\n"
    "  list\n";

// The options of init that take a value; --unplugged and --foreign-signature
// take none.
const std::set<std::string> kInitValueOptions = {
    "--serial", "--label", "--alg", "--bus", "--address", "--user-pin", "--so-pin",
    "--user-retries", "--so-retries", "--chip-sn", "--key-id", "--file-space"};

// std::stoul with base 0 takes decimal, 0x hexadecimal and leading-0 octal, so "0x13" and "19"
// both give 19 while "010" gives 8. pos != size rejects trailing text such as "12abc". Non-numeric
// or out-of-range input throws and is caught. ul is written only on success.
bool ParseNumber(const std::string& s, uint32_t ulMin, uint32_t ulMax, uint32_t& ul)
{
    try {
        size_t pos = 0;
        unsigned long x = std::stoul(s, &pos, 0);
        if (pos != s.size() || x < ulMin || x > ulMax) {
            return false;
        }
        ul = static_cast<uint32_t>(x);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Status 1 means a well-formed command that cannot be carried out, kept apart from kVtUsageError;
// the command line exits with 1 for any such status.
int Refuse(std::string& strOut, const std::string& strWhy)
{
    strOut = strWhy + "\n";
    return 1;
}

// A command line the daemon does not understand, answered with the usage.
int UsageError(std::string& strOut, const std::string& strWhy)
{
    // The reason comes first, then the whole command list.
    strOut = strWhy + "\n" + kUsage;
    return kVtUsageError;
}

// Signs the exported authentication key the way the middleware verifies it:
// SM2: raw signature over e = SM3("Sarn-Product" || X || Y);
// RSA: PKCS #1 v1.5 with SHA-1 over "Sarn-Product" || N (128) || E (4).
bool SignAuthKey(uint32_t ulAlg, EVP_PKEY* pRoot, const VtBytes& vPublic, VtBytes& vSig)
{
    // The fixed prefix is followed by the exported public part: X || Y for SM2 and N || E for RSA,
    // as built in CtlInit.
    VtBytes vData = VtBytesOf("Sarn-Product");
    VtAppend(vData, vPublic);
    // 0x13 takes the SM2 path; the only other --alg value CtlInit accepts, 3, takes the RSA path.
    if (ulAlg == 0x13) {
        return VtSm2SignDigest(pRoot, VtSm3(vData), vSig);
    }
    return VtRsaSignSha1(pRoot, vData, vSig);
}

// The product root key, as an SM2 key of OpenSSL's SM2 type or an RSA key.
VtPkey RootKey(const std::string& strDir, uint32_t ulAlg, bool bForeign)
{
    // With --foreign-signature the signing key is freshly generated, so the signature has the
    // right form but does not come from the product key; CtlInit records this in
    // bAuthSignedByProduct.
    if (bForeign) {
        return ulAlg == 0x13 ? VtSm2Generate() : VtRsaGenerate(1024);
    }
    VtPkey key = VtLoadPrivatePem(strDir + (ulAlg == 0x13 ? "/product-sm2-private.pem" : "/product-rsa-private.pem"));
    // An RSA key is used as loaded, and a failed load returns the empty key, which CtlInit reports
    // as unreadable.
    if (!key || ulAlg != 0x13) {
        return key;
    }
    VtBytes vD;
    VtBytes vPub;
    // The SM2 key is split into its private scalar and public point and rebuilt with
    // VtSm2FromParts; a failed split also yields the empty key.
    if (!VtSm2Parts(key.get(), vD, vPub)) {
        return nullptr;
    }
    VtPkey sm2 = VtSm2FromParts(vD, vPub);
    // The copy of the private scalar is wiped once the rebuilt key holds it.
    VtWipe(vD);
    return sm2;
}

}  // namespace

// Lets the command line print the command list without a daemon.
const char* VtCommandUsage()
{
    return kUsage;
}

std::string VtUnknownArgument(const std::string& strCommand, const std::string& strArg)
{
    // The first character picks the wording: "-x" gives "init: unknown option -x", "foo" gives
    // "init: unexpected argument foo", and an empty word counts as an argument.
    return strCommand + (strArg.compare(0, 1, "-") == 0 ? ": unknown option " : ": unexpected argument ") + strArg;
}

// args[0] is the word "init", so parsing starts at index 1. Options fill a CVtTokenState and the
// PIN strings, which fall back to the defaults set here. The serial and address are then checked
// against the existing tokens, keys are generated and signed, and the state is saved before the
// token is added and announced.
int CVtServer::CtlInit(const std::vector<std::string>& args, std::string& strOut)
{
    CVtTokenState s;
    std::string strUserPin = "12345678";
    std::string strSoPin = "12345678";
    bool bForeign = false;
    bool bAddressGiven = false;
    bool bSerialGiven = false;
    // Random unless --chip-sn replaces it.
    s.vChipSerial = VtRandom(8);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--unplugged") {
            s.bPlugged = false;
            continue;
        }
        if (a == "--foreign-signature") {
            bForeign = true;
            continue;
        }
        // The two flags are handled above; every other word must be an option that takes a value.
        if (kInitValueOptions.count(a) == 0) {
            return UsageError(strOut, VtUnknownArgument("init", a));
        }
        if (i + 1 >= args.size()) {
            return UsageError(strOut, "init: " + a + " needs a value");
        }
        // ++i consumes the value so the loop skips it; "--label --serial" therefore takes
        // "--serial" as the label text.
        const std::string& v = args[++i];
        uint32_t ul = 0;
        if (a == "--serial") {
            // The serial is also the token id; if --serial is given twice, the last one wins.
            s.strId = s.strSerial = v;
            bSerialGiven = true;
        } else if (a == "--label") {
            if (v.size() > 32) {
                return Refuse(strOut, "init: the label has at most 32 bytes");
            }
            s.strLabel = v;
        } else if (a == "--alg") {
            // 0x13 (19) and 3 are the only values kept, written in any base ParseNumber accepts.
            if (!ParseNumber(v, 0, 255, ul) || (ul != 0x13 && ul != 3)) {
                return Refuse(strOut, "init: --alg is 0x13 (SM2/SM4) or 3 (RSA/3DES)");
            }
            s.ulAlgByte = ul;
        } else if (a == "--bus" || a == "--address") {
            // The bus is 1 to 255 and the address 1 to 127.
            if (!ParseNumber(v, 1, a == "--bus" ? 255 : 127, ul)) {
                return Refuse(strOut, "init: bad " + a);
            }
            (a == "--bus" ? s.ulBus : s.ulAddress) = ul;
            // Only an explicit --address turns off the automatic search below; --bus alone keeps
            // it.
            bAddressGiven = bAddressGiven || a == "--address";
        } else if (a == "--user-pin" || a == "--so-pin") {
            // The limit applies to the length in bytes.
            if (v.size() < kMinPinLength || v.size() > kMaxPinLength) {
                return Refuse(strOut, "init: " + a + " takes 6 to 16 characters (the middleware verifies no PIN of another length)");
            }
            (a == "--user-pin" ? strUserPin : strSoPin) = v;
        } else if (a == "--user-retries" || a == "--so-retries") {
            if (!ParseNumber(v, 1, 15, ul)) {
                return Refuse(strOut, "init: retry counts are 1 to 15");
            }
            CVtPin& pin = s.aPins[a == "--user-retries" ? kVtPinUser : kVtPinAdmin];
            // Both the limit and the remaining count start at the given value.
            pin.ulMaxRetries = pin.ulRetriesLeft = ul;
        } else if (a == "--chip-sn") {
            // Any of a bad hexadecimal string, an empty result or more than 16 bytes refuses the
            // whole command.
            if (!VtUnhex(v, s.vChipSerial) || s.vChipSerial.empty() || s.vChipSerial.size() > 16) {
                return Refuse(strOut, "init: --chip-sn is 1 to 16 bytes in hexadecimal");
            }
        } else if (a == "--key-id") {
            if (!ParseNumber(v, 0, 0xFFFF, ul)) {
                return Refuse(strOut, "init: bad --key-id");
            }
            s.ulKeyId = ul;
        } else if (a == "--file-space") {
            if (!ParseNumber(v, kVtMinFileSpace, kVtMaxFileSpace, ul)) {
                return Refuse(strOut, "init: --file-space is 4096 to 16777216 bytes");
            }
            s.ulFileSpace = ul;
        }
    }
    // Checked after the loop, so the options can come in any order.
    if (!bSerialGiven) {
        return UsageError(strOut, "init: --serial is required");
    }
    if (!VtValidTokenId(s.strId)) {
        return Refuse(strOut, "init: --serial is 1 to 16 of A-Z a-z 0-9 _ . - (not starting with a dot)");
    }
    // Find also matches serials, so the new id may not equal any existing token's id or serial.
    if (Find(s.strId) != nullptr) {
        return Refuse(strOut, "init: a token " + s.strId + " exists");
    }
    // A state file that failed to load at start-up still occupies the path this token would use,
    // so init refuses until that file is repaired or removed.
    auto refused = m_mapRefused.find(m_store.PathOf(s.strId));
    if (refused != m_mapRefused.end()) {
        return Refuse(strOut, "init: the state file " + refused->first + " was not loaded (" + refused->second +
                                  "); repair or remove it first");
    }
    // Scans all tokens, plugged or not, so an unplugged token keeps its bus and address.
    auto taken = [this](uint32_t ulBus, uint32_t ulAddress) {
        for (auto& kv : m_mapTokens) {
            if (kv.second->State().ulBus == ulBus && kv.second->State().ulAddress == ulAddress) {
                return true;
            }
        }
        return false;
    };
    if (!bAddressGiven) {
        // Counts up from the default address until a free one is found or 127 is reached; if the
        // default and the next address are taken, the token gets the one after them.
        while (s.ulAddress < 127 && taken(s.ulBus, s.ulAddress)) {
            s.ulAddress++;
        }
    }
    // Still needed after the search, which stops at 127 even when that address is taken, and for
    // an explicit address, which is never searched.
    if (taken(s.ulBus, s.ulAddress)) {
        return Refuse(strOut, "init: bus " + std::to_string(s.ulBus) + " address " + std::to_string(s.ulAddress) +
                                  " is taken by another token");
    }
    // An explicitly empty --label stays empty; only a missing option gets the default label.
    if (s.strLabel.empty() && std::find(args.begin(), args.end(), "--label") == args.end()) {
        s.strLabel = "Brio Virtual Token";
    }

    // All three keys are made before any is checked; the PIN transfer key is RSA in either mode.
    VtPkey root = RootKey(m_strKeysDir, s.ulAlgByte, bForeign);
    VtPkey auth = s.ulAlgByte == 0x13 ? VtSm2Generate() : VtRsaGenerate(1024);
    VtPkey pinKey = VtRsaGenerate(1024);
    // Covers both a missing PEM file and a failed SM2 rebuild in RootKey.
    if (!root) {
        return Refuse(strOut, "init: cannot read the product root key in " + m_strKeysDir);
    }
    VtBytes vPublic;
    if (s.ulAlgByte == 0x13) {
        VtBytes vD;
        VtBytes vPub;
        if (!auth || !VtSm2Parts(auth.get(), vD, vPub)) {
            return Refuse(strOut, "init: key generation failed");
        }
        // The stored SM2 key is the private scalar followed by the public point.
        s.vAuthKey = vD;
        VtAppend(s.vAuthKey, vPub);
        VtWipe(vD);
        vPublic = VtSm2PublicXY(auth.get());
    } else {
        if (!auth) {
            return Refuse(strOut, "init: key generation failed");
        }
        // For RSA the private key is stored as DER, and the signed public part is N followed by E.
        s.vAuthKey = VtPrivateToDer(auth.get());
        vPublic = VtRsaPublicNE(auth.get());
    }
    // A failed PIN-key generation is reported under the same signing message.
    if (!pinKey || !SignAuthKey(s.ulAlgByte, root.get(), vPublic, s.vAuthSignature)) {
        return Refuse(strOut, "init: signing the authentication key failed");
    }
    s.bAuthSignedByProduct = !bForeign;
    s.vPinTransferKey = VtPrivateToDer(pinKey.get());
    // PINs are kept as MD5 hashes, and the current and factory hashes start equal.
    s.aPins[kVtPinUser].vMd5 = s.aPins[kVtPinUser].vFactoryMd5 = VtMd5(VtBytesOf(strUserPin));
    s.aPins[kVtPinAdmin].vMd5 = s.aPins[kVtPinAdmin].vFactoryMd5 = VtMd5(VtBytesOf(strSoPin));

    std::string strError;
    // Saving first means a token that cannot be stored never enters the map.
    if (!m_store.Save(s, strError)) {
        return Refuse(strOut, "init: " + strError);
    }
    CVtToken& token = AddToken(std::move(s));
    if (token.State().bPlugged) {
        // Kind 1 is the arrival event, as in CtlPlug, which sends 2 for a removal.
        Broadcast(1, token);
    }
    strOut = token.Describe();
    return 0;
}

int CVtServer::CtlPlug(CVtToken& token, bool bPlug, std::string& strOut)
{
    // Asking for the state the token is already in succeeds with "is plugged" or "is unplugged",
    // and no event is sent.
    if (token.State().bPlugged == bPlug) {
        strOut = token.State().strId + (bPlug ? " is plugged\n" : " is unplugged\n");
        return 0;
    }
    if (bPlug) {
        token.Plug();
    } else {
        token.Unplug();
    }
    // If the state cannot be stored, the command returns 1 and no event is broadcast.
    if (!token.SaveIfChanged()) {
        return Refuse(strOut, "cannot store the state of " + token.State().strId);
    }
    // A removal is reported with the device that left.
    Broadcast(bPlug ? 1 : 2, token);
    strOut = token.State().strId + (bPlug ? " plugged\n" : " unplugged\n");
    return 0;
}

int CVtServer::Control(const std::vector<std::string>& args, std::string& strOut)
{
    // Every path starts from an empty answer.
    strOut.clear();
    if (args.empty()) {
        return UsageError(strOut, "no command");
    }
    // Answered here, so it is accepted with any trailing words.
    if (args[0] == "help" || args[0] == "--help") {
        strOut = kUsage;
        return 0;
    }
    const std::string& strCmd = args[0];
    // init parses and checks its own argument count.
    if (strCmd == "init") {
        return CtlInit(args, strOut);
    }
    if (strCmd == "list") {
        if (args.size() != 1) {
            return UsageError(strOut, "list takes no arguments");
        }
        for (auto& kv : m_mapTokens) {
            const CVtTokenState& s = kv.second->State();
            char szLine[160];
            // The fixed buffer makes snprintf cut an over-long line instead of overflowing it.
            snprintf(szLine, sizeof(szLine), "%s serial=%s bus=%u address=%u %s\n", s.strId.c_str(),
                     s.strSerial.c_str(), s.ulBus, s.ulAddress, s.bPlugged ? "plugged" : "unplugged");
            strOut += szLine;
        }
        return 0;
    }
    // The counts include the command word, e.g. "plug S" is 2 words.
    static const std::map<std::string, size_t> kArity = {
        {"plug", 2}, {"unplug", 2}, {"show", 2}, {"button", 3}, {"fault", 3}};
    auto it = kArity.find(strCmd);
    if (it == kArity.end()) {
        return UsageError(strOut, "unknown command " + strCmd);
    }
    // `fault S plan SPEC` takes one word more than a single fault.
    size_t nArity = it->second + (strCmd == "fault" && args.size() > 2 && args[2] == "plan" ? 1 : 0);
    // "fault S plan 1:lost" needs 4 words, so "fault S plan" alone is refused here.
    if (args.size() != nArity) {
        return UsageError(strOut, strCmd + ": wrong number of arguments");
    }
    // The name may be a token id or a serial.
    CVtToken* token = Find(args[1]);
    if (token == nullptr) {
        return Refuse(strOut, "no token " + args[1]);
    }
    if (strCmd == "plug" || strCmd == "unplug") {
        return CtlPlug(*token, strCmd == "plug", strOut);
    }
    if (strCmd == "show") {
        // The connections that a plug or unplug of this token reaches now:
        // a test sees that a program's hot-plug wait has registered.
        size_t nWatchers = 0;
        // Counts every watching connection, since Broadcast sends each event to all watchers.
        for (const auto& c : m_vConns) {
            nWatchers += c.bWatcher ? 1 : 0;
        }
        strOut = token->Describe() + "hotplug-watchers: " + std::to_string(nWatchers) + "\n";
        return 0;
    }
    if (strCmd == "button") {
        // SetButton both parses and applies the policy.
        if (!token->SetButton(args[2])) {
            return Refuse(strOut, "button: the policy is now, after:N or never");
        }
        if (!token->SaveIfChanged()) {
            return Refuse(strOut, "cannot store the state of " + token->State().strId);
        }
        strOut = "button " + args[2] + "\n";
        return 0;
    }
    // Only fault reaches this point, and the arity check guarantees args[3] exists when the third
    // word is "plan".
    if (args[2] == "plan") {
        std::string strWhy;
        if (!token->Plan().Arm(args[3], strWhy)) {
            return Refuse(strOut, strWhy);
        }
        strOut = "fault plan " + token->Plan().Spec() + " armed: exchange 1 is the next one\n";
        return 0;
    }
    VtFault fault = VtFault::None;
    uint32_t ulArg = 0;
    if (!VtParseFault(args[2], fault, ulArg)) {
        return Refuse(strOut, "fault: unknown fault " + args[2]);
    }
    // "none" clears a planned sequence as well as the single fault.
    if (fault == VtFault::None) {
        token->Plan().Clear();
    }
    token->ArmFault(fault, ulArg);
    strOut = fault == VtFault::None ? "fault cleared: the next exchange is normal\n"
                                    : "fault " + VtFaultName(fault, ulArg) + " armed for the next exchange\n";
    return 0;
}

}  // namespace vtoken
