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

struct CheckState {
    std::array<ShortString, 8> questionLabels;  // slots 1..7; [0] unused
    ShortString labelPrefix;
    ShortString uploadBytesBonus;
    ShortString uploadsBonus;
    std::array<ShortString, QUESTION_COUNT + 1> answers;  // 1..6; [0] unused
    ShortString lastAnswer;
};
CheckState& checkState();
void resetCheckState();

[[noreturn]] void runKnowledgeCheck();

void delayHundredths(int16_t count);
void fadeText(const ShortString& text);
void showOpening();
void askQuestions();
void askLastQuestion();

// The credits of a finished check, added to the caller's record with
// saturation (a counter never wraps round to a small or huge value).
void creditCaller();

}  // namespace check
