#pragma once

#include <QProgressBar>

// Flat two-colour progress bar of the updater window: a dark track and a blue fill,
// no text, frame or chunks.
class MyProgress : public QProgressBar {
    Q_OBJECT

public:
    explicit MyProgress(QWidget* parent = nullptr);
    ~MyProgress() override;

    // Width in pixels of the filled part for `value` of `maximum` on a bar `width` wide.
    static int FilledWidth(int width, int value, int maximum);

protected:
    void paintEvent(QPaintEvent* event) override;
};
