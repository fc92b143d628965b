// The knowledge check's files in the door's own directory: the two question
// files the sysop writes and the answer log the sysop reads.
#pragma once

namespace check {

// Fills the labels, the label prefix and the two credit texts.
void readQuestionFiles();
// Appends one whole record for the caller to ANSWERS.TXT.
void appendAnswers();

}  // namespace check
