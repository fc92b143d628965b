#include "term/macros.h"

#include <string_view>

#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "session/hooks.h"
#include "term/output.h"
#include "term/text_routines.h"

namespace term {

namespace {

MacroState state;
const runtime::ModuleReset registeredReset{runtime::Layer::TERM, resetMacroState};

const session::UserRecord& user() { return session::doorState().userRecord; }
const session::NodeConfigRecord& config() { return session::doorState().nodeConfig; }

ShortString number(int32_t v) { return numberToText(v); }

// BBS.DAT afresh, through the node files.
session::BbsStatsRecord bbsStats() { return session::hooks().macroFacts.readBbsStats(); }

ShortString ratioTypeText() {
    static constexpr const char* NAMES[] = {"files+bytes", "files only", "bytes only", "disabled"};
    uint16_t t = user().ratioType();
    // A type this kit does not know is shown as its number rather than as
    // one of the four it does.
    return t < 4 ? ShortString(NAMES[t]) : number(t);
}

ShortString conferenceNameText() {
    // The lookup keeps the previous conference when CONFER.CFG cannot be
    // read, so the name is then the last one found (empty at first).
    session::hooks().macroFacts.lookupConference(user().conference());
    return session::doorState().currentConference.conferenceName();
}

ShortString baudText() {
    return session::doorState().localOnly ? ShortString("Local") : number(user().baudRate());
}

struct Macro {
    std::string_view name;  // upper case, with the closing at sign
    ShortString (*value)();
};

// In the order in which a name is looked up.
const Macro MACROS[] = {
    {"USERNAME@", [] { return user().userName(); }},
    {"LOCATION@", [] { return user().location(); }},
    {"BOARDNAME@", [] { return config().boardName(); }},
    {"SYSOP@", [] { return config().sysopName(); }},
    {"BBSLOCATION@", [] { return config().bbsLocation(); }},
    {"KITVERSION@", [] { return ShortString(KIT_VERSION); }},
    {"SECLEVELS@", [] { return number(user().securityLevel()); }},
    {"PHONENR@", [] { return user().phoneNumber(); }},
    {"LASTTIME@", [] { return user().lastCallTime(); }},
    {"LASTDATE@", [] { return user().lastCallDate(); }},
    {"LASTCONF@", [] { return number(user().lastConference()); }},
    {"MPOSTED@", [] { return number(user().messagesPosted()); }},
    {"MRECIVED@", [] { return number(user().messagesReceived()); }},
    {"UPS@", [] { return number(user().uploads()); }},
    {"DOWNS@", [] { return number(user().downloads()); }},
    {"RATIO@", [] { return number(user().ratio()); }},
    {"RATIOTYPE@", ratioTypeText},
    // Past the 35 slots there is no name; the record gives an empty text.
    {"COMPUTERTYPE@", [] { return config().computerTypeName(user().computerType()); }},
    {"TIMEDAY@", [] { return number(user().timePerDay()); }},
    {"TOPUPCPS@", [] { return number(user().topUploadCps()); }},
    {"TOPDOWNCPS@", [] { return number(user().topDownloadCps()); }},
    {"DOWNBDAY@", [] { return number(user().downloadBytesToday()); }},
    {"UPK@", [] { return number(user().uploadBytes()); }},
    {"DOWNK@", [] { return number(user().downloadBytes()); }},
    {"CONFNAME@", conferenceNameText},
    {"CALLS@", [] { return number(user().totalCalls()); }},
    // The minutes as the board handed them over, not the minutes left now.
    {"TIMELEFT@", [] { return number(user().timeLeft()); }},
    {"DATE@", [] { return dateText('M'); }},
    {"TIME@", [] { return timeText('P'); }},
    {"NODENR@", [] { return number(user().nodeNumber()); }},
    // An unreadable BBS.DAT reads as an all-zero record: "0".
    {"TOTALSCALLS@", [] { return number(bbsStats().totalCallsAll()); }},
    {"TODAYCALLS@", [] { return number(bbsStats().callsToday()); }},
    {"BAUD@", baudText},
    {"MOREOFF@", [] { return ShortString(); }},
    {"MOREON@", [] { return ShortString(); }},
    {"CLS@", [] { return ShortString(); }},
};

constexpr std::string_view CLREOL = "@CLREOL@";
constexpr std::string_view CLS_NAME = "CLS@";

// The name after the at sign at `at`: up to and including the next at sign,
// at most MACRO_NAME_LIMIT characters, never past the end; upper case.
ShortString readName(const ShortString& text, size_t at) {
    ShortString name = upperText(text.substr(at + 1, MACRO_NAME_LIMIT));
    size_t close = name.find('@');
    if (close != ShortString::npos) name.resize(close + 1);
    return name;
}

const Macro* findMacro(const ShortString& name) {
    for (const Macro& m : MACROS)
        if (name == m.name) return &m;
    return nullptr;
}

// The first @CLREOL@, in capitals only, becomes erase-to-end-of-line.
void replaceFirstClearEol(ShortString& text) {
    size_t at = text.find(CLREOL);
    if (at == ShortString::npos) return;
    text.erase(at, CLREOL.size());
    text.insert(at, "\x1b[0K");
}

}  // namespace

MacroState& macroState() { return state; }
void resetMacroState() { state = MacroState{}; }

void replaceMacros(ShortString& text) {
    replaceFirstClearEol(text);
    // The search resumes after each inserted value: a value is the board's or
    // the caller's data, never more macros. Reading it again would let a
    // caller named "@USERNAME@" expand forever, and let an at sign in a
    // value stop the macros that follow it.
    size_t from = 0;
    for (;;) {
        size_t at = text.find('@', from);
        if (at == ShortString::npos) return;
        ShortString name = readName(text, at);
        const Macro* macro = findMacro(name);
        if (!macro) return;  // the rest of the text, later macros too, stays
        ShortString value = macro->value();
        text.erase(at, 1 + name.size());
        text.insert(at, value.view());
        from = at + value.size();
        if (name == CLS_NAME) {
            if (state.clearScreen) state.clearScreen();
            else clearScreen();
        }
    }
}

}  // namespace term
