#include "check/check_flow.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "check/question_files.h"
#include "door/startup.h"
#include "runtime/console.h"
#include "runtime/crt.h"
#include "runtime/dos_services.h"
#include "runtime/exit_chain.h"
#include "runtime/module_reset.h"
#include "session/door_state.h"
#include "session/hooks.h"
#include "term/key_input.h"
#include "term/output.h"
#include "term/screen_file.h"
#include "term/text_routines.h"

namespace check {

namespace {

CheckState state;
const runtime::ModuleReset registeredReset{runtime::Layer::CHECK, resetCheckState};

constexpr char FILL = ' ';

struct Place {
    uint8_t column, row;
};
struct Question {
    Place label, field;
};
// The form QUIZGATE draws its frames around: two questions on the left, four
// on the right, each field ten columns right of its label.
constexpr Question FORM[QUESTION_COUNT] = {
    {{5, 11}, {15, 11}},  {{5, 12}, {15, 12}},  {{43, 9}, {53, 9}},
    {{43, 10}, {53, 10}}, {{43, 11}, {53, 11}}, {{43, 12}, {53, 12}},
};

// The last question's field between its brackets, on a row of its own.
constexpr Place LAST_OPEN_BRACKET{2, 16};
constexpr Place LAST_FIELD{4, 16};
constexpr Place LAST_CLOSE_BRACKET{56, 16};

struct FadeStep {
    const char* colour;
    int16_t hundredths;
};
constexpr FadeStep FADE[] = {
    {"\x1B[0;1;30m", 7},   // dark grey
    {"\x1B[0;37m", 7},     // light grey
    {"\x1B[0;1;37m", 150}, // bright white
    {"\x1B[0;37m", 7},
    {"\x1B[0;1;30m", 7},
};

const char* const OPENING_SCREEN = ".\\QUIZGATE";
const char* const CLOSING_SCREEN = ".\\JOINED";
const char* const OPENING_LINE =
    "We Will Now Check Your Scene-Knowledge -> You Have To Fill Out All 7 Questions.";
const char* const CLOSING_LINE = " And Now Press A Key To Join The Board!";

std::string repeat(const char* glyph, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyph;
    return s;
}

const char* const DEMO_BOARD_LINE = "The Loresieve Demo Board  -  Telnet: bbs.invalid:2323";

// The operator's board: its name from the node configuration when the board
// left one (the banner shows when only the caller's record is missing), the
// demo board's line otherwise.
ShortString bannerBoardLine() {
    const session::DoorState& ds = session::doorState();
    ShortString name = ds.configLoaded ? ds.nodeConfig.boardName() : ShortString();
    bool blank = name.view().find_first_not_of(' ') == std::string_view::npos;
    return blank ? ShortString(DEMO_BOARD_LINE) : name;
}

// The six banner lines, in code page 437 (0xDA 0xBF 0xC0 0xD9 corners, 0xC4
// and 0xB3 bars): a funnel that narrows into the box's bottom border.
std::array<std::string, 6> bannerLines() {
    const std::string v = "\xB3";
    std::string title = v + "  LORESIEVE v1.o";
    title.resize(38, ' ');
    title += "\\  /";  // backslash at column 39, slash at column 42
    title.resize(78, ' ');
    title += v;
    return {
        std::string(37, ' ') + std::string(6, '_'),
        "\xDA" + repeat("\xC4", 36) + "\\    /" + repeat("\xC4", 35) + "\xBF",
        title,
        "\xC0" + repeat("\xC4", 38) + "\\/" + repeat("\xC4", 37) + "\xD9",
        term::centreText(bannerBoardLine(), 79, ' ').str(),
        std::string(28, ' ') + "ERROR - DROPFiLE NOT FOUND!" + std::string(24, ' '),
    };
}

void showBanner() {
    runtime::clrScr();
    for (const std::string& line : bannerLines()) runtime::consoleWriteLine(line);
}

// A credit moves a counter towards its limit and stops there: a huge bonus
// gives the maximum, a negative one never takes the counter below zero.
template <typename T>
T creditedValue(T value, int64_t bonus) {
    int64_t sum = int64_t(value) + bonus;
    if (sum > int64_t(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (bonus < 0 && sum < 0) return value < 0 ? value : T(0);
    return T(sum);
}

// The translations the check's own texts are sent with. A redraw can run
// from under the editor, which turns them off while it echoes the caller's
// typing.
class CheckTranslations {
public:
    CheckTranslations() {
        auto& ds = session::doorState();
        saved_[0] = ds.expandPipeCodes;
        saved_[1] = ds.expandMacros;
        saved_[2] = ds.expandColourCodes;
        ds.expandPipeCodes = state.expandPipeCodes;
        ds.expandMacros = ds.expandColourCodes = true;
    }
    ~CheckTranslations() {
        auto& ds = session::doorState();
        ds.expandPipeCodes = saved_[0];
        ds.expandMacros = saved_[1];
        ds.expandColourCodes = saved_[2];
    }
    CheckTranslations(const CheckTranslations&) = delete;
    CheckTranslations& operator=(const CheckTranslations&) = delete;

private:
    bool saved_[3];
};

// A line as the fade leaves it: in its last colour, the cursor at column 1.
void drawFaded(const ShortString& text) {
    term::sendString(ShortString(FADE[std::size(FADE) - 1].colour) + text.view() + "\r");
}

void drawLabels() {
    for (int q = 0; q < QUESTION_COUNT; ++q) {
        term::gotoXY(FORM[q].label.column, FORM[q].label.row);
        term::sendString(state.labelPrefix + state.questionLabels[q + 1].view());
    }
    term::sendString("@X07");
}

// An answer as the editor leaves it when it ends: the text, blanks to the
// field's end, the cursor on the next line.
void drawAnswer(Place field, const ShortString& answer, uint8_t width) {
    term::gotoXY(field.column, field.row);
    term::sendTyped(answer + std::string(width - std::min<size_t>(answer.size(), width), ' '));
    term::sendNewLine();
}

void drawLastQuestionFrame() {
    term::sendNewLine();
    term::sendNewLine();
    term::sendLine("@X03 Okay, last question. Where do you get this number from?");
    term::gotoXY(LAST_OPEN_BRACKET.column, LAST_OPEN_BRACKET.row);
    term::sendString("@X09[");
    term::gotoXY(LAST_CLOSE_BRACKET.column, LAST_CLOSE_BRACKET.row);
    term::sendString("@X09]@X07");
}

}  // namespace

CheckState& checkState() { return state; }
void resetCheckState() { state = CheckState{}; }

void delayHundredths(int16_t count) {
    if (count <= 0) return;
    uint8_t previous = runtime::dosTime().hundredths;
    uint16_t elapsed = 0;
    while (elapsed < uint16_t(count)) {
        // The wait gives the time slice away, which passes the PC's delivery
        // point so the serial interrupt keeps sending what the fade queued;
        // it polls no keys and tests no carrier.
        runtime::systemIdle();
        uint8_t reading = runtime::dosTime().hundredths;
        unsigned h = reading < previous ? reading + 100u : reading;
        elapsed = uint16_t(elapsed + (h - previous));
        previous = reading;
    }
}

void fadeText(const ShortString& text) {
    for (const FadeStep& step : FADE) {
        term::sendString(ShortString(step.colour) + text.view());
        delayHundredths(step.hundredths);
        // Back to column 1 of the same line with CR on both sides: the
        // caller's row can differ from the local one (status bar, 50 lines).
        term::sendString("\r");
    }
}

void showOpening() {
    term::clearScreen();
    fadeText(OPENING_LINE);
    term::sendNewLine();
    term::showScreenFile(OPENING_SCREEN, false);
}

void askQuestions() {
    state.stage = Stage::FORM;
    drawLabels();
    for (int q = 0; q < QUESTION_COUNT; ++q) {
        state.formAnswered = q;
        ShortString& answer = state.answers[q + 1];
        do {
            term::gotoXY(FORM[q].field.column, FORM[q].field.row);
            term::editField(answer, ANSWER_WIDTH, true, true, FILL);
        } while (answer.empty());
    }
    state.formAnswered = QUESTION_COUNT;
}

void askLastQuestion() {
    state.stage = Stage::LAST_QUESTION;
    drawLastQuestionFrame();
    do {
        term::gotoXY(LAST_FIELD.column, LAST_FIELD.row);
        term::editField(state.lastAnswer, LAST_ANSWER_WIDTH, true, true, FILL);
    } while (state.lastAnswer.empty());
    term::showScreenFile(CLOSING_SCREEN, false);
}

void redrawCheckScreen() {
    // Before the form no key is waited for, so no sysop action can come.
    if (state.stage == Stage::OPENING) return;
    CheckTranslations translations;
    term::clearScreen();
    drawFaded(OPENING_LINE);
    term::sendNewLine();
    term::showScreenFile(OPENING_SCREEN, false);
    drawLabels();
    for (int q = 0; q < state.formAnswered; ++q)
        drawAnswer(FORM[q].field, state.answers[q + 1], ANSWER_WIDTH);
    if (state.stage >= Stage::LAST_QUESTION) {
        // Where the last form answer's line end left the cursor.
        term::gotoXY(1, FORM[QUESTION_COUNT - 1].field.row + 1);
        drawLastQuestionFrame();
    }
    if (state.stage == Stage::CLOSING) {
        drawAnswer(LAST_FIELD, state.lastAnswer, LAST_ANSWER_WIDTH);
        term::showScreenFile(CLOSING_SCREEN, false);
        term::sendLine(" ");
        drawFaded(CLOSING_LINE);
    }
    term::redrawEditedField();
}

void creditCaller() {
    auto& user = session::doorState().userRecord;
    user.setUploadBytes(creditedValue(user.uploadBytes(), term::textToLong(state.uploadBytesBonus)));
    user.setUploads(creditedValue(user.uploads(), term::textToLong(state.uploadsBonus)));
}

void runKnowledgeCheck() {
    door::doorStartup();
    auto& ds = session::doorState();
    if (ds.doorFileFound) {
        ds.expandColourCodes = true;
        ds.expandMacros = true;
        state.expandPipeCodes = ds.expandPipeCodes;
        session::hooks().screen.redraw = redrawCheckScreen;
        readQuestionFiles();
        showOpening();
        askQuestions();
        askLastQuestion();
        appendAnswers();
        term::sendLine(" ");
        fadeText(CLOSING_LINE);
        state.stage = Stage::CLOSING;
        term::getKey();
        creditCaller();
    } else {
        showBanner();
    }
    runtime::halt(0);
}

}  // namespace check
