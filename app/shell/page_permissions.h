// What a page may use of the machine's devices: microphone and camera for
// calls are granted to our own pages; sharing the screen is asked of the
// user each time; everything else, and every request of a page from
// anywhere else, is refused. Every request gets an answer: one left
// unanswered would leave the page's promise waiting forever.
#pragma once

#include <QWebEnginePage>

namespace qf::app::shell {

enum class PermissionAnswer { kGrant, kDeny, kAskUser };

PermissionAnswer permission_answer(QWebEnginePage::Feature feature, bool our_page);

// Answers every permission request of `page`; `window` parents the question
// shown for screen sharing.
void answer_permission_requests(QWebEnginePage* page, QWidget* window);

}  // namespace qf::app::shell
