// The knowledge check: the program's own dialogue with the caller.
#pragma once
#include <array>
#include <cstdint>

#include "runtime/short_string.h"

namespace check {

using runtime::ShortString;

constexpr uint8_t LABEL_WIDTH = 4;
constexpr uint8_t ANSWER_WIDTH = 22;
constexpr uint8_t LAST_ANSWER_WIDTH = 51;
constexpr int QUESTION_COUNT = 6;

// Where the check stands, so that its screen can be drawn again as it is.
enum class Stage : uint8_t { OPENING, FORM, LAST_QUESTION, CLOSING };

struct CheckState {
    std::array<ShortString, 8> questionLabels;  // slots 1..7; [0] unused
    ShortString labelPrefix;
    ShortString uploadBytesBonus;
    ShortString uploadsBonus;
    std::array<ShortString, QUESTION_COUNT + 1> answers;  // 1..6; [0] unused
    ShortString lastAnswer;
    Stage stage = Stage::OPENING;
    int formAnswered = 0;          // form answers finished, in the order asked
    bool expandPipeCodes = true;   // as the check's own texts are sent
};
CheckState& checkState();
void resetCheckState();

[[noreturn]] void runKnowledgeCheck();

void delayHundredths(int16_t count);
void fadeText(const ShortString& text);
void showOpening();
void askQuestions();
void askLastQuestion();
// Draws the check's screen again on both sides as it stands: the opening
// line, the opening screen, the labels, the answers given, the last question
// and the closing screen when reached, and the field being edited with its
// text and the cursor where it was.
void redrawCheckScreen();

// The credits of a finished check, added to the caller's record with
// saturation (a counter never wraps round to a small or huge value).
void creditCaller();

}  // namespace check
