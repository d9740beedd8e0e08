/*
 * Paints the bar itself: the whole widget in the track colour, then a fill from the left whose
 * width FilledWidth rounds from value over maximum.
 */
#include "MyProgress.h"

#include <QColor>
#include <QPainter>
#include <cmath>

namespace {
const QColor TRACK_COLOR(QStringLiteral("#152535"));
const QColor FILL_COLOR(QStringLiteral("#1AA5FF"));
}  // namespace

MyProgress::MyProgress(QWidget* parent) : QProgressBar(parent) {}

MyProgress::~MyProgress() = default;

int MyProgress::FilledWidth(int width, int value, int maximum) {
    // An empty range would divide by zero; nothing is filled then.
    if (maximum <= 0) return 0;
    const float filled = static_cast<float>(static_cast<double>(width) * value) / static_cast<float>(maximum);
    // Rounded to nearest: width 200, value 1, maximum 3 gives 66.67, so 67 pixels.
    return static_cast<int>(std::floor(filled + 0.5f));
}

void MyProgress::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const int w = width();
    const int h = height();
    painter.fillRect(0, 0, w, h, TRACK_COLOR);
    // QProgressBar::reset leaves value() at minimum minus 1, which gives a negative width that the
    // clamp turns into 0.
    painter.fillRect(0, 0, qBound(0, FilledWidth(w, value(), maximum()), w), h, FILL_COLOR);
}
