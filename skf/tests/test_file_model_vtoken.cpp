/* The file layer checked against a model under random faults.
 *
 * A seeded generator makes a sequence of file calls (creations, whole and
 * shorter writes, writes that make raw content begin with the magic or stop
 * doing so, deletions, and calls that must be refused) on a virtual token
 * whose four records and room run out.  Each call is made through skf.h by
 * an application process (file_model_peer) with zero to three faults that
 * the virtual token does at random exchanges: an answer lost, a command
 * refused, the token unplugged before or after it carries a command out,
 * the application killed before or after.  After each call a new
 * application object, and every few calls a new process, lists every name
 * with its size and content, which the judge compares with the model:
 *
 * - every name is listed once, with its content's size and its content
 *   whole; only the call's own name may be old or new (a failed call), and
 *   a call that answered 0 left the new state;
 * - a call no fault reached answers what the model says (0, or the refusal
 *   the state calls for; "no room" only where the room the token has does
 *   not fit what the call must make);
 * - the windows of skf/README.md are allowed only as the exact states named
 *   there, each judged by the run's own trail (the token's record of each
 *   exchange): "torn" (an in-place write: new bytes up to its last write
 *   the token carried out, old after), "header form" (the change into the
 *   header form cut after its first file's deletion: the name unreadable,
 *   its size the content's or unknown) and "record file" (a short record
 *   file's rebuild cut after its deletion: the names in the records not
 *   written again are gone);
 * - every so often everything is deleted, and the largest file that fitted
 *   at the start fits again, with the token's room as it was.
 *
 * The seeds of CI run as tests of their own; FileModel.Seeds runs the seeds
 * and calls that BRIO_FILE_MODEL_SEEDS ("first-last") and
 * BRIO_FILE_MODEL_CALLS name, on the token address BRIO_FILE_MODEL_ADDRESS
 * (scripts/file-model.sh runs many at once).  A broken call prints its
 * seed and the command that makes it again. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectRecordBytes.h"
#include "skf/ApplicationObject.h"
#include "skf/DeviceObject.h"
#include "skf/skf.h"
#include "vtoken/testkit/VTokenTestKit.h"
#include "vtoken/token/VtBytes.h"
#include "vtoken/token/VtState.h"

extern char **environ;

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned int FILE_MODEL_BUS = 20;
const char APPLICATION[] = SKF_APPLICATION_NAME;
const unsigned int PIECE = SKF_DATA_OBJECT_PIECE;
const unsigned int HEADER = SKF_OBJECT_HEADER_LEN;
const unsigned int RECORD = SKF_OBJECT_RECORD_LEN;
/* What the virtual token holds in a file created and not written. */
const unsigned char FILL = 0xFF;
/* The calls' names: one more than the records. */
const char *const NAMES[] = {"a", "b", "c", "d", "e"};
/* The largest file of a round that deletes everything. */
const char LARGEST[] = "largest";

/* ---- the token as its daemon stores it ---- */

/* The token's files as they stand in the daemon's state file, read between
 * calls: what the token holds, without a command of the middleware. */
struct TokenView {
    bool bPlugged = true;
    uint32_t ulFileSpace = 0;
    std::map<unsigned int, Bytes> files;

    const Bytes *File(unsigned int ulID) const
    {
        auto it = files.find(ulID);
        return it == files.end() ? nullptr : &it->second;
    }
    uint32_t Free() const
    {
        uint32_t ulUsed = 0;
        for (const auto &kv : files) ulUsed += (uint32_t)kv.second.size();
        return ulFileSpace - ulUsed;
    }
    uint32_t RecordFileSize() const
    {
        const Bytes *pRecords = File(SKF_OBJECT_RECORD_FILE);
        return pRecords == nullptr ? 0 : (uint32_t)pRecords->size();
    }
    /* A record's bytes; null beyond the record file. */
    const unsigned char *Record(unsigned int i) const
    {
        const Bytes *pRecords = File(SKF_OBJECT_RECORD_FILE);
        if (pRecords == nullptr || pRecords->size() < (i + 1) * RECORD) return nullptr;
        return pRecords->data() + i * RECORD;
    }
    unsigned char Mark(unsigned int i) const
    {
        const unsigned char *pbRecord = Record(i);
        return pbRecord == nullptr ? 0 : pbRecord[0];
    }
    bool IsFree(unsigned int i) const { return Mark(i) == 0 || Mark(i) == 0xFF; }
    bool HasFreeRecord() const
    {
        for (unsigned int i = 0; i < SKF_OBJECT_RECORD_COUNT; ++i)
            if (IsFree(i)) return true;
        return false;
    }
    static uint32_t LE32(const unsigned char *pb)
    {
        return (uint32_t)pb[0] | (uint32_t)pb[1] << 8 | (uint32_t)pb[2] << 16 | (uint32_t)pb[3] << 24;
    }
    static bool FieldIs(const unsigned char *pbRecord, unsigned int ulLenAt, const std::string &s)
    {
        return LE32(pbRecord + ulLenAt) == s.size() && s.size() <= SKF_OBJECT_NAME_FIELD &&
               memcmp(pbRecord + ulLenAt + 4, s.data(), s.size()) == 0;
    }
    /* The record a name reaches: the first occupied one of this
     * application with exactly that name; -1 when none. */
    int RecordOf(const std::string &name) const
    {
        for (unsigned int i = 0; i < SKF_OBJECT_RECORD_COUNT; ++i) {
            const unsigned char *pbRecord = Record(i);
            if (pbRecord != nullptr && !IsFree(i) && FieldIs(pbRecord, 12, APPLICATION) && FieldIs(pbRecord, 80, name))
                return (int)i;
        }
        return -1;
    }
    static unsigned int DataFile(unsigned int i, unsigned int k) { return object_record::DataFile(i, k); }
    /* Bytes held by the files of record i's run. */
    uint32_t RunBytes(unsigned int i) const
    {
        uint32_t ulBytes = 0;
        for (unsigned int k = 0; k < SKF_DATA_OBJECT_FILES_PER_RECORD; ++k) {
            const Bytes *p = File(DataFile(i, k));
            if (p != nullptr) ulBytes += (uint32_t)p->size();
        }
        return ulBytes;
    }
    /* Whether record i's first file begins with a header that agrees with
     * its files (what a reader takes for the header form). */
    bool HeaderForm(unsigned int i) const
    {
        const Bytes *pFirst = File(DataFile(i, 0));
        if (pFirst == nullptr || pFirst->size() < HEADER || memcmp(pFirst->data(), SKF_OBJECT_MAGIC, 4) != 0)
            return false;
        uint32_t ulContent = LE32(pFirst->data() + 4);
        if (ulContent == 0 || ulContent > SKF_OBJECT_CONTENT_MAX) return false;
        uint32_t ulStored = ulContent + HEADER, ulPieces = (ulStored + PIECE - 1) / PIECE;
        if (ulPieces == 1) return pFirst->size() == ulStored;
        if (pFirst->size() != PIECE) return false;
        for (unsigned int k = 1; k < ulPieces; ++k) {
            const Bytes *p = File(DataFile(i, k));
            uint32_t ulWant = std::min(PIECE, ulStored - k * PIECE);
            if (p == nullptr || p->size() < ulWant || p->size() > PIECE) return false;
        }
        return true;
    }
};

/* Hexadecimal as the application process and the state file write it. */
Bytes FromHex(const std::string &hex)
{
    Bytes v;
    EXPECT_TRUE(vtoken::VtUnhex(hex, v)) << hex.substr(0, 64);
    return v;
}

std::string ToHex(const Bytes &v) { return vtoken::VtHex(v); }

std::string StatePath(const vtoken::Daemon &daemon, const std::string &serial)
{
    return daemon.StateDir() + "/" + serial + ".token";
}

/* The token's state as the daemon last saved it (before it answered). */
vtoken::CVtTokenState ReadTokenState(const vtoken::Daemon &daemon, const std::string &serial)
{
    std::ifstream in(StatePath(daemon, serial));
    std::stringstream text;
    text << in.rdbuf();
    vtoken::CVtTokenState state;
    std::string strError;
    EXPECT_TRUE(state.Parse(text.str(), strError)) << StatePath(daemon, serial) << ": " << strError;
    return state;
}

TokenView ReadTokenView(const vtoken::Daemon &daemon, const std::string &serial)
{
    vtoken::CVtTokenState state = ReadTokenState(daemon, serial);
    TokenView view;
    view.bPlugged = state.bPlugged;
    view.ulFileSpace = state.ulFileSpace;
    view.files.insert(state.mapFiles.begin(), state.mapFiles.end());
    return view;
}

/* Puts files on a stopped daemon's token by its state file, as another
 * host would have left them. */
void PutTokenFiles(vtoken::Daemon &daemon, const std::string &serial, const std::map<unsigned int, Bytes> &files)
{
    daemon.Stop();
    vtoken::CVtTokenState state = ReadTokenState(daemon, serial);
    state.mapFiles.clear();
    state.mapFiles.insert(files.begin(), files.end());
    std::ofstream(StatePath(daemon, serial), std::ios::trunc) << state.Serialize();
    daemon.Restart();
}

/* ---- the application process ---- */

struct Listed {
    unsigned long ulInfo = 0, ulSize = 0, ulRead = 0;
    Bytes content;
};

struct Listing {
    std::map<std::string, Listed> names;
    std::vector<std::string> order;  /* as listed, repeats included */
    std::string strProblem;          /* the listing itself failed */
};

class Peer {
public:
    Peer(const std::string &device)
    {
        int toPeer[2], fromPeer[2];
        if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        char *argv[] = {(char *)SKF_FILE_MODEL_PEER, (char *)device.c_str(), nullptr};
        if (posix_spawn(&m_pid, SKF_FILE_MODEL_PEER, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toPeer[0]);
        close(fromPeer[1]);
        m_pTo = fdopen(toPeer[1], "w");
        m_pFrom = fdopen(fromPeer[0], "r");
        std::string ready;
        m_bReady = m_pid > 0 && ReadLine(&ready) && ready == "ready";
        if (!m_bReady) m_strFailure = ready;
    }
    /* A process that did not get ready is never written to: it may have
     * ended, and a line into its pipe would end this one (SIGPIPE). */
    ~Peer()
    {
        if (m_bReady && !m_bDead) {
            fputs("quit\n", m_pTo);
            fflush(m_pTo);
        }
        if (m_pTo != nullptr) fclose(m_pTo);
        if (m_pFrom != nullptr) fclose(m_pFrom);
        Reap(true);
    }
    bool Ready() const { return m_bReady; }
    const std::string &Failure() const { return m_strFailure; }
    /* The answer to a call; false when the process died on the way (then
     * Killed() says whether by SIGKILL). */
    bool Call(const std::string &line, std::string *pAnswer)
    {
        if (!m_bReady) return false;
        fputs((line + "\n").c_str(), m_pTo);
        fflush(m_pTo);
        if (ReadLine(pAnswer)) return true;
        m_bDead = true;
        Reap(false);
        return false;
    }
    bool Killed() const { return m_bDead && WIFSIGNALED(m_iStatus) && WTERMSIG(m_iStatus) == SIGKILL; }
    bool Check(Listing *pListing)
    {
        std::string line;
        if (!Call("check", &line)) return false;
        while (line.compare(0, 4, "end ") != 0) {
            std::istringstream in(line);
            std::string word, name, info, read, hex;
            Listed l;
            in >> word >> name >> info >> std::hex >> l.ulInfo >> std::dec >> l.ulSize >> read >> std::hex >> l.ulRead >>
                hex;
            if (word != "file") pListing->strProblem = line;
            if (hex != "-") l.content = FromHex(hex);
            pListing->order.push_back(name);
            pListing->names[name] = l;
            if (!ReadLine(&line)) return false;
        }
        return true;
    }

private:
    bool ReadLine(std::string *pLine)
    {
        char *psz = nullptr;
        size_t n = 0;
        ssize_t got = m_pFrom != nullptr ? getline(&psz, &n, m_pFrom) : -1;
        if (got > 0) *pLine = std::string(psz, psz[got - 1] == '\n' ? got - 1 : got);
        free(psz);
        return got > 0;
    }
    void Reap(bool bEnd)
    {
        if (m_pid <= 0) return;
        if (bEnd && !m_bDead) {
            /* Given a moment to quit, then ended. */
            for (int i = 0; i < 200 && waitpid(m_pid, &m_iStatus, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(m_pid, &m_iStatus, WNOHANG) == 0) kill(m_pid, SIGKILL);
        }
        while (waitpid(m_pid, &m_iStatus, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    FILE *m_pTo = nullptr, *m_pFrom = nullptr;
    bool m_bReady = false, m_bDead = false;
    int m_iStatus = 0;
    std::string m_strFailure;
};

/* ---- the model ---- */

/* A name as the model holds it: its content, or (after the window "header
 * form") unfinished, with the size its files give (0: none). */
struct Entry {
    bool bUnfinished = false;
    Bytes content;
    unsigned long ulSize = 0;
};
using Model = std::map<std::string, Entry>;

enum class Kind { Create, Write, Delete };

struct Op {
    Kind kind;
    std::string name;
    unsigned int ulSize = 0; /* of a creation */
    Bytes data;              /* of a write, at offset 0 */

    std::string Line() const
    {
        switch (kind) {
        case Kind::Create: return "create " + name + " " + std::to_string(ulSize);
        case Kind::Write: return "write " + name + " " + ToHex(data);
        case Kind::Delete: return "delete " + name;
        }
        return "";
    }
    std::string Describe() const
    {
        switch (kind) {
        case Kind::Create: return "create \"" + name + "\" of " + std::to_string(ulSize) + " bytes";
        case Kind::Write: {
            bool bMagic = data.size() >= 4 && memcmp(data.data(), SKF_OBJECT_MAGIC, 4) == 0;
            return "write " + std::to_string(data.size()) + " bytes" + (bMagic ? " beginning with the magic" : "") +
                   " into \"" + name + "\"";
        }
        case Kind::Delete: return "delete \"" + name + "\"";
        }
        return "";
    }
};

bool BeginsWithMagic(const Bytes &v) { return v.size() >= 4 && memcmp(v.data(), SKF_OBJECT_MAGIC, 4) == 0; }

/* ---- counts ---- */

struct Counts {
    unsigned long ulCalls = 0, ulFaulted = 0, ulBroken = 0, ulProcesses = 0, ulRounds = 0;
    std::map<std::string, unsigned long> faults;   /* that the token did, by kind */
    std::map<std::string, unsigned long> windows;  /* seen, by name */
    std::map<std::string, unsigned long> answers;  /* of calls no fault reached */

    void Add(const Counts &c)
    {
        ulCalls += c.ulCalls;
        ulFaulted += c.ulFaulted;
        ulBroken += c.ulBroken;
        ulProcesses += c.ulProcesses;
        ulRounds += c.ulRounds;
        for (const auto &kv : c.faults) faults[kv.first] += kv.second;
        for (const auto &kv : c.windows) windows[kv.first] += kv.second;
        for (const auto &kv : c.answers) answers[kv.first] += kv.second;
    }
    std::string Describe() const
    {
        std::ostringstream out;
        out << ulCalls << " calls, " << ulFaulted << " with a fault the token did (";
        const char *sep = "";
        for (const auto &kv : faults) {
            out << sep << kv.first << " " << kv.second;
            sep = ", ";
        }
        out << "), " << ulProcesses << " application processes, " << ulRounds << " rounds of deleting everything; "
            << "windows:";
        for (const char *w : {"torn", "header form", "record file"}) {
            auto it = windows.find(w);
            out << " " << w << " " << (it == windows.end() ? 0 : it->second);
        }
        out << "; broken calls " << ulBroken;
        return out.str();
    }
    /* The same as name=value words, for scripts/file-model.sh to add up. */
    std::string Totals() const
    {
        std::ostringstream out;
        out << "calls=" << ulCalls << " faulted=" << ulFaulted << " processes=" << ulProcesses << " rounds=" << ulRounds;
        for (const char *k : {"lost", "refused", "unplug-before", "unplug-after", "kill-before", "kill-after"}) {
            auto it = faults.find(k);
            out << " " << k << "=" << (it == faults.end() ? 0 : it->second);
        }
        for (const char *w : {"torn", "header form", "record file"}) {
            auto it = windows.find(w);
            std::string key = w;
            std::replace(key.begin(), key.end(), ' ', '-');
            out << " window-" << key << "=" << (it == windows.end() ? 0 : it->second);
        }
        out << " broken=" << ulBroken;
        return out.str();
    }
};

/* ---- one seed ---- */

class FileModelRun {
public:
    FileModelRun(unsigned int ulAddress, uint64_t ullSeed, unsigned int ulCalls)
        : m_ulAddress(ulAddress), m_ullSeed(ullSeed), m_ulCalls(ulCalls), m_rng(ullSeed)
    {
    }

    /* Runs the seed's calls; "" when every call held, else what broke. */
    std::string Run()
    {
        SetUpToken();
        for (m_ulCall = 1; m_ulCall <= m_ulCalls && m_problems.empty(); ++m_ulCall) {
            if (m_ulCall % 40 == 0) {
                DeleteEverything();
            } else {
                /* The token as the call will find it, read once for both. */
                const TokenView view = ReadTokenView(m_daemon, Serial());
                Op op = NextOp(view);
                OneCall(op, NextPlan(op, view));
            }
        }
        if (m_problems.empty()) DeleteEverything();
        std::string s;
        for (const std::string &p : m_problems) s += "  " + p + "\n";
        return s;
    }

    const Counts &Counted() const { return m_counts; }

private:
    /* ---- the token ---- */

    std::string Serial() const { return "VTFM" + std::to_string(m_ulAddress); }
    std::string Device() const { return vtoken::RunDeviceName(FILE_MODEL_BUS, m_ulAddress); }

    /* A new token of a file space the seed picks; one seed in four finds a
     * short record file that another host left, listing one or two files. */
    void SetUpToken()
    {
        static const unsigned int SPACES[] = {8192, 16384, 40000, 65536};
        vtoken::TokenOptions opts;
        opts.serial = Serial();
        opts.bus = vtoken::RunBus(FILE_MODEL_BUS);
        opts.address = m_ulAddress;
        opts.extraArgs = {"--file-space", std::to_string(SPACES[Pick(4)])};
        m_daemon.CreateToken(opts);
        if (Pick(4) == 0) {
            std::map<unsigned int, Bytes> files;
            unsigned int ulNames = 1 + Pick(2);
            Bytes records;
            for (unsigned int i = 0; i < ulNames; ++i) {
                Bytes content = RandomBytes(1 + Pick(600));
                files[TokenView::DataFile(i, 0)] = content;
                Bytes r = object_record::Record(i, NAMES[i], SKF_RECORD_LIVE, 0, APPLICATION);
                records.insert(records.end(), r.begin(), r.end());
                m_model[NAMES[i]] = Entry{false, content, 0};
            }
            files[SKF_OBJECT_RECORD_FILE] = records;
            PutTokenFiles(m_daemon, Serial(), files);
        }
        TokenView view = ReadTokenView(m_daemon, Serial());
        /* The largest content the token holds beside a whole record file. */
        m_ulRoomAtStart = view.Free() - (SKF_OBJECT_RECORD_FILE_LEN - view.RecordFileSize());
        for (const auto &kv : m_model) m_ulRoomAtStart += (uint32_t)kv.second.content.size();
    }

    /* ---- the generator ---- */

    unsigned int Pick(unsigned int n) { return (unsigned int)(m_rng() % n); }
    Bytes RandomBytes(size_t n)
    {
        Bytes v(n);
        for (auto &b : v) b = (unsigned char)m_rng();
        return v;
    }

    std::string AnyName() { return NAMES[Pick(sizeof(NAMES) / sizeof(NAMES[0]))]; }
    std::string ModelName()
    {
        auto it = m_model.begin();
        std::advance(it, Pick((unsigned int)m_model.size()));
        return it->first;
    }

    /* A size for a new file: mostly small, at times the room left, at the
     * piece's edge or in two pieces. */
    unsigned int NewSize(const TokenView &view)
    {
        uint32_t ulFree = view.Free();
        switch (Pick(20)) {
        case 0: case 1: case 2: return 1 + Pick(12);
        case 3: case 4: case 5: case 6: case 7: case 8: case 9: return 1 + Pick(300);
        case 10: case 11: case 12: case 13: return 300 + Pick(2700);
        case 14: case 15: {
            /* The room left, to a few bytes. */
            uint32_t ulLeft = ulFree > 12 ? ulFree - Pick(12) : 1;
            return ulLeft > PIECE ? ulLeft - HEADER : std::max<uint32_t>(ulLeft, 1);
        }
        case 16: case 17: return PIECE - Pick(16);
        default: return PIECE + 1 + Pick(6000);
        }
    }

    Op NextOp(const TokenView &view)
    {
        Op op;
        unsigned int r = Pick(100);
        if (m_model.empty() || r < 25) {
            op.kind = Kind::Create;
            op.name = AnyName();
            op.ulSize = NewSize(view);
        } else if (r < 75) {
            op.kind = Kind::Write;
            op.name = ModelName();
            const Entry &e = m_model[op.name];
            unsigned int ulSize = e.bUnfinished ? (unsigned int)e.ulSize : (unsigned int)e.content.size();
            if (ulSize == 0) ulSize = 1 + Pick(100);
            unsigned int ulLen = Pick(10) < 5 || e.bUnfinished ? ulSize : Pick(ulSize);
            if (ulLen > 8 && Pick(4) == 0) ulLen = 1 + Pick(8);
            op.data = RandomBytes(ulLen);
            switch (Pick(10)) {
            case 0: case 1: case 2: case 3:
                /* The magic, or as much of it as fits. */
                if (ulLen != 0) memcpy(op.data.data(), SKF_OBJECT_MAGIC, std::min<size_t>(4, ulLen));
                break;
            case 4:
                std::fill(op.data.begin(), op.data.begin() + std::min<size_t>(HEADER, ulLen), FILL);
                break;
            default:
                if (ulLen != 0) op.data[0] = 'w';
            }
        } else if (r < 92) {
            op.kind = Kind::Delete;
            op.name = ModelName();
        } else {
            /* A call that must be refused, or a name that may be there. */
            op.kind = (Kind)Pick(3);
            op.name = AnyName();
            op.ulSize = 1 + Pick(200);
            op.data = RandomBytes(1 + Pick(200));
        }
        return op;
    }

    /* Zero to three faults at exchanges of the call (a guess of its length:
     * faults beyond its end are never done).  While the record file is
     * short, one of them cuts, early: the call that makes it whole may be
     * this one. */
    std::vector<std::pair<unsigned long, std::string>> NextPlan(const Op &op, const TokenView &view)
    {
        static const char *const KINDS[] = {"lost", "refused", "unplug-before", "unplug-after", "kill-before",
                                            "kill-after"};
        static const unsigned int WEIGHTS[] = {3, 3, 1, 1, 1, 1};
        unsigned int ulFaults = (unsigned int)std::max(0, (int)Pick(7) - 3);
        unsigned long ulLength = 14 + 2 * (op.kind == Kind::Create ? op.ulSize : op.data.size()) / 256;
        std::set<unsigned long> at;
        while (at.size() < ulFaults) at.insert(1 + m_rng() % ulLength);
        std::vector<std::pair<unsigned long, std::string>> plan;
        for (unsigned long n : at) {
            unsigned int w = Pick(10), k = 0;
            while (w >= WEIGHTS[k]) w -= WEIGHTS[k++];
            plan.emplace_back(n, KINDS[k]);
        }
        if (view.RecordFileSize() < SKF_OBJECT_RECORD_FILE_LEN) {
            unsigned long n = 1 + Pick(24);
            if (at.count(n) == 0) plan.emplace_back(n, KINDS[2 + Pick(4)]);
            std::sort(plan.begin(), plan.end());
        }
        return plan;
    }

    /* ---- a call and its judgement ---- */

    /* The application process of the next call: a new one after a kill or
     * an unplug, and after a few calls (one to eight). */
    Peer &CurrentPeer()
    {
        if (!m_pPeer || m_ulCallsOfPeer >= m_ulPeerCalls) {
            m_pPeer.reset();
            m_pPeer.reset(new Peer(Device()));
            m_ulCallsOfPeer = 0;
            m_ulPeerCalls = 1 + Pick(8);
            ++m_counts.ulProcesses;
            if (!m_pPeer->Ready()) Broken("the application could not open the token: " + m_pPeer->Failure());
        }
        return *m_pPeer;
    }

    void Broken(const std::string &why)
    {
        if (m_problems.empty()) ++m_counts.ulBroken;
        m_problems.push_back("seed " + std::to_string(m_ullSeed) + ", call " + std::to_string(m_ulCall) + " (" +
                             m_strCall + "): " + why);
    }

    static std::string Code(unsigned long ul)
    {
        char sz[16];
        snprintf(sz, sizeof(sz), "0x%08lx", ul);
        return sz;
    }

    void OneCall(const Op &op, const std::vector<std::pair<unsigned long, std::string>> &plan)
    {
        std::string spec;
        for (const auto &f : plan) spec += (spec.empty() ? "" : ",") + std::to_string(f.first) + ":" + f.second;
        m_strCall = op.Describe() + (spec.empty() ? ", no fault" : ", faults " + spec);
        Peer &peer = CurrentPeer();
        if (!m_problems.empty()) return;
        const TokenView before = ReadTokenView(m_daemon, Serial());
        /* A plan is always armed, so that the call's trail is kept: one
         * that faults nothing names an exchange no call reaches. */
        m_daemon.ArmPlan(Serial(), spec.empty() ? "9999999:lost" : spec);
        std::string answer;
        bool bAnswered = peer.Call(op.Line(), &answer);
        ++m_ulCallsOfPeer;
        std::vector<vtoken::PlanTrailEntry> trail = m_daemon.PlanTrail(Serial());
        m_daemon.InjectFault(Serial(), "none");
        ++m_counts.ulCalls;
        bool bFaulted = false, bCut = false;
        for (const auto &e : trail) {
            if (e.fault == "ok") continue;
            bFaulted = true;
            ++m_counts.faults[e.fault];
            bCut = bCut || e.fault.compare(0, 6, "unplug") == 0 || e.fault.compare(0, 4, "kill") == 0;
        }
        m_counts.ulFaulted += bFaulted;
        if (!bAnswered && !peer.Killed()) {
            Broken("the application ended without being killed");
            return;
        }
        if (bAnswered && answer.compare(0, 4, "ret ") != 0) {
            Broken("answered \"" + answer + "\"");
            return;
        }
        unsigned long ulRet = bAnswered ? std::stoul(answer.substr(4), nullptr, 16) : SAR_FAIL;
        if (!bAnswered || !ReadTokenView(m_daemon, Serial()).bPlugged) {
            /* A process killed or a token unplugged: a new process, as after
             * a crash or a new plug, makes the next calls and looks. */
            m_daemon.Plug(Serial());
            m_pPeer.reset();
        }
        Listing listing;
        Peer &checker = CurrentPeer();
        if (!m_problems.empty()) return;
        if (!checker.Check(&listing) || !listing.strProblem.empty()) {
            Broken("the check failed: " + listing.strProblem);
            return;
        }
        const TokenView after = ReadTokenView(m_daemon, Serial());
        Judge(op, bAnswered, ulRet, bFaulted, bCut, trail, before, after, listing);
    }

    /* What a name must read as the model holds it. */
    bool ReadsAs(const Listed &l, const Entry &e, std::string *pWhy) const
    {
        if (e.bUnfinished) {
            bool bSize = e.ulSize != 0 ? l.ulInfo == 0 && l.ulSize == e.ulSize : l.ulInfo == SAR_FILEERR;
            if (l.ulRead != SAR_FILEERR || !bSize) {
                *pWhy = "unfinished: read " + Code(l.ulRead) + ", size " + Code(l.ulInfo) + " " +
                        std::to_string(l.ulSize) + ", not the file error and " +
                        (e.ulSize != 0 ? std::to_string(e.ulSize) : std::string("no size"));
                return false;
            }
            return true;
        }
        if (l.ulRead != 0 || l.ulInfo != 0 || l.ulSize != e.content.size() || l.content != e.content) {
            *pWhy = "read " + Code(l.ulRead) + " " + std::to_string(l.content.size()) + " bytes, size " +
                    Code(l.ulInfo) + " " + std::to_string(l.ulSize) + ", not its " +
                    std::to_string(e.content.size()) + " bytes" +
                    (l.content.size() == e.content.size() ? " (other bytes)" : "");
            return false;
        }
        return true;
    }

    /* The stored bytes a record's content begins at: 8 in the header form. */
    static unsigned int ContentAt(const TokenView &view, int i) { return view.HeaderForm((unsigned int)i) ? HEADER : 0; }

    /* The content offset up to which the call's in-place writes into the
     * run of record i reached the token (writes go in order and stop at
     * the first failure). */
    static unsigned long InPlaceReach(const std::vector<vtoken::PlanTrailEntry> &trail, int i, unsigned int ulAt,
                                      bool *pbWrote)
    {
        unsigned long ulReach = 0;
        *pbWrote = false;
        for (const auto &e : trail) {
            if (e.ins != 0x3A || !e.carriedOut || e.sw != 0x9000) continue;
            unsigned int ulFirst = TokenView::DataFile((unsigned int)i, 0);
            if (e.fileId < ulFirst || e.fileId >= ulFirst + SKF_DATA_OBJECT_FILES_PER_RECORD) continue;
            *pbWrote = true;
            unsigned long ulEnd = (e.fileId - ulFirst) * (unsigned long)PIECE + e.first + e.second;
            ulReach = std::max(ulReach, ulEnd > ulAt ? ulEnd - ulAt : 0);
        }
        return ulReach;
    }

    /* Whether the trail shows file ulID deleted by the token, and a cut
     * (an unplug or a kill) at or after that exchange. */
    static bool DeletedThenCut(const std::vector<vtoken::PlanTrailEntry> &trail, unsigned int ulID)
    {
        unsigned long ulDeleted = 0;
        for (const auto &e : trail) {
            if (ulDeleted == 0 && e.ins == 0x32 && e.fileId == ulID && e.carriedOut && e.sw == 0x9000) ulDeleted = e.n;
            bool bCut = e.fault.compare(0, 6, "unplug") == 0 || e.fault.compare(0, 4, "kill") == 0;
            if (ulDeleted != 0 && bCut && e.n >= ulDeleted) return true;
        }
        return false;
    }

    /* The room the call may find: what is free, and at most what the sweep
     * of the free records' runs (and a reclaimed record's run) gives. */
    struct Room {
        uint32_t ulLow, ulHigh;
    };
    static Room RoomOf(const TokenView &view)
    {
        Room room{view.Free(), view.Free()};
        for (unsigned int i = 0; i < SKF_OBJECT_RECORD_COUNT; ++i) {
            if (view.IsFree(i)) room.ulHigh += view.RunBytes(i);
        }
        return room;
    }
    static uint32_t Stored(unsigned long ulContent, bool bHeader)
    {
        return (uint32_t)(bHeader ? ulContent + HEADER : ulContent);
    }

    /* The answers a call that no fault reached may give: "" when the model
     * says, else why not. */
    std::string ExpectedAnswer(const Op &op, unsigned long ulRet, const TokenView &before) const
    {
        const Room room = RoomOf(before);
        const uint32_t ulShort = before.RecordFileSize() < SKF_OBJECT_RECORD_FILE_LEN
                                     ? SKF_OBJECT_RECORD_FILE_LEN - before.RecordFileSize()
                                     : 0;
        auto it = m_model.find(op.name);
        auto expect = [&](std::initializer_list<unsigned long> codes) -> std::string {
            for (unsigned long c : codes) {
                if (c == ulRet) return "";
            }
            std::string s;
            for (unsigned long c : codes) s += (s.empty() ? "" : " or ") + Code(c);
            return "answered " + Code(ulRet) + ", not " + s;
        };
        switch (op.kind) {
        case Kind::Create: {
            if (it != m_model.end()) return expect({SAR_FILE_ALREADY_EXIST});
            const bool bRecord = before.HasFreeRecord();
            if (!bRecord && m_model.size() >= SKF_OBJECT_RECORD_COUNT) return expect({SAR_NO_ROOM});
            uint32_t ulNeed = Stored(op.ulSize, op.ulSize > PIECE) + ulShort;
            if (ulNeed <= room.ulLow) return expect({0});
            if (ulNeed > room.ulHigh + (bRecord ? 0 : PIECE * SKF_DATA_OBJECT_FILES_PER_RECORD))
                return expect({SAR_NO_ROOM});
            return expect({0, SAR_NO_ROOM});
        }
        case Kind::Delete:
            return expect({it != m_model.end() ? 0ul : (unsigned long)SAR_FILE_NOT_EXIST});
        case Kind::Write: {
            if (it == m_model.end()) return expect({SAR_FILE_NOT_EXIST});
            const Entry &e = it->second;
            if (e.bUnfinished) {
                if (e.ulSize != 0 && op.data.size() > e.ulSize) return expect({SAR_INDATALENERR});
                if (e.ulSize == 0 || op.data.size() != e.ulSize) return expect({SAR_FILEERR});
                return ulShort <= room.ulLow ? expect({0}) : expect({0, SAR_NO_ROOM});
            }
            if (op.data.size() > e.content.size()) return expect({SAR_INDATALENERR});
            if (op.data.empty()) return expect({0});
            int i = before.RecordOf(op.name);
            const bool bHeader = i >= 0 && before.HeaderForm((unsigned int)i);
            Bytes now = e.content;
            std::copy(op.data.begin(), op.data.end(), now.begin());
            const bool bFormChange = !bHeader && BeginsWithMagic(now);
            const bool bWhole = op.data.size() == e.content.size();
            /* A copy for a whole write or a change of form. */
            const bool bFreeRecord = before.HasFreeRecord();
            const uint32_t ulCopy = Stored(e.content.size(), bHeader || bFormChange);
            if (!bWhole && !bFormChange) return expect({0});
            bool bCopyCertain = bFreeRecord && ulCopy + ulShort <= room.ulLow;
            bool bCopyMaybe = bFreeRecord && ulCopy <= room.ulHigh;
            if (bCopyCertain) return expect({0});
            bool bInPlaceCertain = !bFormChange;
            if (bFormChange) {
                /* The header form's first file grows by its 8 bytes (its
                 * later piece, beyond a whole first piece, is new). */
                bInPlaceCertain = ulCopy - (uint32_t)e.content.size() + ulShort <= room.ulLow;
            }
            if (bInPlaceCertain && !bCopyMaybe) return expect({0});
            return expect({0, SAR_NO_ROOM});
        }
        }
        return "";
    }

    void Judge(const Op &op, bool bAnswered, unsigned long ulRet, bool bFaulted, bool bCut,
               const std::vector<vtoken::PlanTrailEntry> &trail, const TokenView &before, const TokenView &after,
               const Listing &listing)
    {
        /* Listed once each. */
        std::set<std::string> seen;
        for (const std::string &name : listing.order) {
            if (!seen.insert(name).second) Broken("\"" + name + "\" listed twice");
        }
        std::string why;
        if (bAnswered && !bFaulted) {
            why = ExpectedAnswer(op, ulRet, before);
            if (!why.empty()) Broken(why);
            ++m_counts.answers[Code(ulRet)];
        }
        /* The record file's window: a short one's rebuild cut after its
         * deletion; the names in the records not written again are gone. */
        const bool bRecordWindow = before.RecordFileSize() < SKF_OBJECT_RECORD_FILE_LEN &&
                                   DeletedThenCut(trail, SKF_OBJECT_RECORD_FILE);
        bool bRecordWindowSeen = false;
        for (const auto &kv : m_model) {
            if (kv.first == op.name) continue;
            auto it = listing.names.find(kv.first);
            if (it == listing.names.end()) {
                if (bRecordWindow && after.RecordOf(kv.first) < 0) {
                    bRecordWindowSeen = true;
                    continue;
                }
                Broken("\"" + kv.first + "\", which the call does not touch, is gone");
            } else if (!ReadsAs(it->second, kv.second, &why)) {
                Broken("\"" + kv.first + "\", which the call does not touch: " + why);
            }
        }
        for (const auto &kv : listing.names) {
            if (kv.first != op.name && m_model.find(kv.first) == m_model.end())
                Broken("\"" + kv.first + "\" is listed, and nobody made it");
        }
        JudgeTarget(op, bAnswered, ulRet, bFaulted, bCut, trail, before, after, listing, bRecordWindow,
                    &bRecordWindowSeen);
        if (bRecordWindowSeen) ++m_counts.windows["record file"];
        /* The names gone in the window leave the model. */
        for (auto it = m_model.begin(); it != m_model.end();) {
            if (it->first != op.name && listing.names.count(it->first) == 0) it = m_model.erase(it);
            else ++it;
        }
    }

    void JudgeTarget(const Op &op, bool bAnswered, unsigned long ulRet, bool bFaulted, bool bCut,
                     const std::vector<vtoken::PlanTrailEntry> &trail, const TokenView &before,
                     const TokenView &after, const Listing &listing, bool bRecordWindow, bool *pbRecordWindowSeen)
    {
        const bool bOk = bAnswered && ulRet == 0;
        auto it = m_model.find(op.name);
        const bool bWas = it != m_model.end();
        const Entry old = bWas ? it->second : Entry{};
        auto listed = listing.names.find(op.name);
        const bool bListed = listed != listing.names.end();
        std::string why;
        auto becomes = [&](const Entry &e) { m_model[op.name] = e; };
        auto gone = [&]() { m_model.erase(op.name); };
        /* The record file's window may take the call's name too. */
        if (!bListed && bWas && bRecordWindow && after.RecordOf(op.name) < 0 && !bOk) {
            *pbRecordWindowSeen = true;
            gone();
            return;
        }
        switch (op.kind) {
        case Kind::Create: {
            if (bWas) {
                if (!bListed || !ReadsAs(listed->second, old, &why)) Broken("a creation of a name there changed it: " + why);
                return;
            }
            Entry made{false, Bytes(op.ulSize, FILL), 0};
            if (!bListed) {
                if (bOk) Broken("created, and not listed");
                return;
            }
            if (!ReadsAs(listed->second, made, &why)) Broken("the new file: " + why);
            becomes(made);
            return;
        }
        case Kind::Delete: {
            if (!bWas) {
                if (bListed) Broken("a deletion of no file made one");
                return;
            }
            if (!bListed) {
                gone();
                return;
            }
            if (bOk) Broken("deleted, and still listed");
            if (!ReadsAs(listed->second, old, &why)) Broken("a failed deletion changed the file: " + why);
            return;
        }
        case Kind::Write:
            break;
        }
        if (!bWas) {
            if (bListed) Broken("a write made a file");
            return;
        }
        if (!bListed) {
            Broken("the name written is gone");
            return;
        }
        const Listed &l = listed->second;
        if (old.bUnfinished) {
            /* Only a whole write of its size finishes it; a failed one
             * leaves it unfinished. */
            Entry done{false, op.data, 0};
            if (old.ulSize != 0 && op.data.size() == old.ulSize && ReadsAs(l, done, &why)) {
                becomes(done);
                return;
            }
            if (bOk) Broken("finished, and not read back: " + why);
            if (!ReadsAs(l, old, &why)) Broken("a failed write on an unfinished file: " + why);
            return;
        }
        if (op.data.size() > old.content.size()) {
            if (!ReadsAs(l, old, &why)) Broken("a refused write changed the file: " + why);
            return;
        }
        Entry now = old;
        std::copy(op.data.begin(), op.data.end(), now.content.begin());
        if (ReadsAs(l, now, &why)) {
            becomes(now);
            return;
        }
        if (bOk) Broken("answered 0, and reads " + why);
        if (ReadsAs(l, old, &why)) return;
        const int i = before.RecordOf(op.name);
        /* Torn: the call wrote in place, and the content is new up to the
         * last write the token carried out, old after. */
        bool bWrote = false;
        const unsigned long ulReach = i < 0 ? 0 : InPlaceReach(trail, i, ContentAt(before, i), &bWrote);
        if (bFaulted && bWrote && after.RecordOf(op.name) == i && ulReach < op.data.size()) {
            Entry torn = old;
            std::copy(op.data.begin(), op.data.begin() + (long)ulReach, torn.content.begin());
            if (ReadsAs(l, torn, &why)) {
                ++m_counts.windows["torn"];
                becomes(torn);
                return;
            }
        }
        /* The header form's window: raw content changed into the header
         * form in place, cut after its first file's deletion: unreadable,
         * its size the content's when its first file is there again. */
        const bool bFormChange = i >= 0 && !before.HeaderForm((unsigned int)i) && BeginsWithMagic(now.content);
        if (bFormChange && bCut && DeletedThenCut(trail, TokenView::DataFile((unsigned int)i, 0)) &&
            after.RecordOf(op.name) == i && l.ulRead == SAR_FILEERR) {
            const unsigned char byMark = after.Mark((unsigned int)i);
            const bool bFirst = after.File(TokenView::DataFile((unsigned int)i, 0)) != nullptr;
            Entry unfinished{true, Bytes(), 0};
            const bool bRow = (byMark == SKF_RECORD_LIVE && !bFirst) || byMark == SKF_RECORD_HEADER_UNFINISHED ||
                              byMark == SKF_RECORD_RAW_UNFINISHED;
            if (bFirst && byMark != SKF_RECORD_LIVE) unfinished.ulSize = old.content.size();
            if (bRow && ReadsAs(l, unfinished, &why)) {
                ++m_counts.windows["header form"];
                becomes(unfinished);
                return;
            }
        }
        Broken("the file written reads " + why + "; neither the old content, the new one nor a window");
    }

    /* Every name deleted (no fault), then the largest file that fitted at
     * the start fits again, and the token's room is as it was. */
    void DeleteEverything()
    {
        ++m_counts.ulRounds;
        std::vector<std::string> names;
        for (const auto &kv : m_model) names.push_back(kv.first);
        for (const std::string &name : names) {
            Op op{Kind::Delete, name, 0, {}};
            OneCall(op, {});
            if (!m_problems.empty()) return;
        }
        Op op{Kind::Create, LARGEST, m_ulRoomAtStart > PIECE ? m_ulRoomAtStart - HEADER : m_ulRoomAtStart, {}};
        OneCall(op, {});
        Op del{Kind::Delete, LARGEST, 0, {}};
        if (m_problems.empty()) OneCall(del, {});
        TokenView view = ReadTokenView(m_daemon, Serial());
        if (m_problems.empty() && view.Free() != m_ulRoomAtStart)
            Broken("everything deleted, the token has " + std::to_string(view.Free()) + " bytes of room, not " +
                   std::to_string(m_ulRoomAtStart));
    }

    vtoken::Daemon m_daemon;
    unsigned int m_ulAddress;
    uint64_t m_ullSeed;
    unsigned int m_ulCalls;
    std::mt19937_64 m_rng;
    Model m_model;
    std::unique_ptr<Peer> m_pPeer;
    unsigned int m_ulCallsOfPeer = 0, m_ulPeerCalls = 0;
    unsigned int m_ulCall = 0;
    uint32_t m_ulRoomAtStart = 0;
    std::string m_strCall;
    std::vector<std::string> m_problems;
    Counts m_counts;
};

/* The seeds of CI: each a test of its own, on an address of its own. */
struct SeedCase {
    uint64_t ullSeed;
    unsigned int ulAddress;
};

std::ostream &operator<<(std::ostream &os, const SeedCase &c) { return os << "seed " << c.ullSeed; }

const unsigned int CI_CALLS = 150;

class FileModelTest : public ::testing::TestWithParam<SeedCase> {};

std::string Reproduce(uint64_t ullSeed, unsigned int ulCalls)
{
    return "again with: scripts/file-model.sh --seeds " + std::to_string(ullSeed) + " --calls " +
           std::to_string(ulCalls);
}

TEST_P(FileModelTest, EveryCallLeavesOldNewOrANamedWindow)
{
    FileModelRun run(GetParam().ulAddress, GetParam().ullSeed, CI_CALLS);
    std::string broken = run.Run();
    std::cout << "seed " << GetParam().ullSeed << ": " << run.Counted().Describe() << std::endl;
    EXPECT_EQ("", broken) << Reproduce(GetParam().ullSeed, CI_CALLS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileModelTest,
                         ::testing::Values(SeedCase{1, 1}, SeedCase{2, 2}, SeedCase{3, 3}, SeedCase{4, 4},
                                           SeedCase{5, 5}, SeedCase{6, 6}, SeedCase{7, 7}, SeedCase{8, 8}),
                         [](const ::testing::TestParamInfo<SeedCase> &info) {
                             return "Seed" + std::to_string(info.param.ullSeed);
                         });

/* Many seeds, by scripts/file-model.sh: BRIO_FILE_MODEL_SEEDS "first-last"
 * (or one seed), BRIO_FILE_MODEL_CALLS calls each, on the token address
 * BRIO_FILE_MODEL_ADDRESS (9 to 127). */
TEST(FileModel, Seeds)
{
    const char *pszSeeds = getenv("BRIO_FILE_MODEL_SEEDS");
    if (pszSeeds == nullptr) GTEST_SKIP() << "BRIO_FILE_MODEL_SEEDS names no seeds";
    uint64_t ullFirst = std::stoull(pszSeeds), ullLast = ullFirst;
    if (strchr(pszSeeds, '-') != nullptr) ullLast = std::stoull(strchr(pszSeeds, '-') + 1);
    const char *pszCalls = getenv("BRIO_FILE_MODEL_CALLS"), *pszAddress = getenv("BRIO_FILE_MODEL_ADDRESS");
    unsigned int ulCalls = pszCalls != nullptr ? (unsigned int)std::stoul(pszCalls) : CI_CALLS;
    unsigned int ulAddress = pszAddress != nullptr ? (unsigned int)std::stoul(pszAddress) : 9;
    Counts all;
    unsigned long ulBrokenSeeds = 0;
    for (uint64_t ullSeed = ullFirst; ullSeed <= ullLast; ++ullSeed) {
        FileModelRun run(ulAddress, ullSeed, ulCalls);
        std::string broken = run.Run();
        all.Add(run.Counted());
        if (!broken.empty()) {
            ++ulBrokenSeeds;
            ADD_FAILURE() << broken << Reproduce(ullSeed, ulCalls);
        }
    }
    std::cout << "seeds " << ullFirst << "-" << ullLast << ": " << all.Describe() << "; broken seeds "
              << ulBrokenSeeds << std::endl;
    std::cout << "totals " << all.Totals() << " broken-seeds=" << ulBrokenSeeds << std::endl;
}

}  // namespace
