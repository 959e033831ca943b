// Forms first show centred on the screen, frame included.
#pragma once

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

// Call from showEvent on the first show; move() places the frame, whose size is known once the
// window system has one.
inline void CentreOnScreen(QWidget& form) {
  const QScreen* s = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect frame = form.frameGeometry();
  frame.moveCenter(s->availableGeometry().center());
  form.move(frame.topLeft());
}
