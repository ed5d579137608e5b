/*
 * Decides and delivers the answer to each permission request a page raises. A pure function maps
 * the feature and the page's origin to grant, deny or ask; the signal handler applies the first
 * two at once and, for the third, opens a question whose result becomes the answer later.
 */
#include "app/shell/page_permissions.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/shell/shell_config.h"

namespace qf::app::shell {

PermissionAnswer permission_answer(QWebEnginePage::Feature feature, bool our_page) {
  // Checked before the feature, so a foreign page never gets as far as the screen sharing
  // question.
  if (!our_page) return PermissionAnswer::kDeny;
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
      return PermissionAnswer::kGrant;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return PermissionAnswer::kAskUser;
    // Features not listed above, including ones a later Qt may add, are refused.
    default:
      return PermissionAnswer::kDeny;
  }
}

void answer_permission_requests(QWebEnginePage* page, QWidget* window) {
  // The QPointer turns null if the window goes first, and the question then opens without a
  // parent.
  QObject::connect(
      page, &QWebEnginePage::featurePermissionRequested, page,
      [page, window = QPointer<QWidget>(window)](const QUrl& origin, QWebEnginePage::Feature feature) {
        const bool ours = origin.scheme() == QLatin1String(kPageScheme) && origin.host() == QLatin1String(kPageHost);
        switch (permission_answer(feature, ours)) {
          case PermissionAnswer::kGrant:
            page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionGrantedByUser);
            return;
          case PermissionAnswer::kDeny:
            page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            return;
          case PermissionAnswer::kAskUser:
            break;
        }
        // Asked without blocking the event loop; closing the question denies.
        auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Quillfern"),
                                    QStringLiteral("Allow Quillfern to share your screen?"),
                                    QMessageBox::Yes | QMessageBox::No, window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // With the page as context, Qt drops this connection when the page is destroyed, so the
        // captured pointer is not used after that.
        QObject::connect(box, &QMessageBox::finished, page, [page, origin, feature, box] {
          // Anything but a click on Yes counts as a refusal.
          const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
          page->setFeaturePermission(origin, feature,
                                     yes ? QWebEnginePage::PermissionGrantedByUser
                                         : QWebEnginePage::PermissionDeniedByUser);
        });
        box->open();
      });
}

}  // namespace qf::app::shell
