#pragma once

#include <QColor>
#include <QLabel>

// A label that reports clicks (the DTR/RTS labels and the activity cells).
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString &text, QWidget *parent = nullptr);
    void setTextColor(const QColor &c);
    void setBackground(const QColor &c);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *e) override;
};
