#pragma once
// A core file that reaches for a widget: the build's check must refuse it.
#include <QString>
#include <QLabel>
