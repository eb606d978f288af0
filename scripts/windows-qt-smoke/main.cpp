// Opens a window with Chinese text and a chart, saves a picture of it and the
// chart as PDF, and ends: proof that the cross-built Qt and QCustomPlot work.
//
//   qt-smoke OUTPUT_DIR   writes OUTPUT_DIR/window.png and OUTPUT_DIR/chart.pdf

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <qcustomplot.h>

#include <cmath>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: qt-smoke OUTPUT_DIR\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    QWidget window;
    window.setWindowTitle(QStringLiteral("激光高度"));
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel(QStringLiteral("激光高度传感器 · 测量值 12.5 mm"));
    QFont big = label->font();
    big.setPointSize(18);
    label->setFont(big);
    layout->addWidget(label);

    auto *plot = new QCustomPlot;
    plot->setMinimumSize(480, 280);
    plot->addGraph();
    QVector<double> x, y;
    for (int i = 0; i <= 200; ++i) {
        x << i / 20.0;
        y << std::sin(i / 20.0);
    }
    plot->graph(0)->setData(x, y);
    plot->xAxis->setLabel(QStringLiteral("时间 (s)"));
    plot->yAxis->setLabel(QStringLiteral("高度 (mm)"));
    plot->rescaleAxes();
    layout->addWidget(plot);

    window.show();
    int status = 1;
    // Once the window has been laid out and painted.
    QTimer::singleShot(500, [&] {
        const QString png = out.filePath(QStringLiteral("window.png"));
        const QString pdf = out.filePath(QStringLiteral("chart.pdf"));
        const bool pngSaved = window.grab().save(png);
        const bool pdfSaved = plot->savePdf(pdf);
        err << "platform " << QGuiApplication::platformName() << ", font "
            << QFontInfo(big).family() << "\n"
            << png << (pngSaved ? " saved, " : " NOT saved, ") << QFileInfo(png).size() << " bytes\n"
            << pdf << (pdfSaved ? " saved, " : " NOT saved, ") << QFileInfo(pdf).size() << " bytes\n";
        err.flush();
        status = pngSaved && pdfSaved ? 0 : 1;
        app.quit();
    });
    app.exec();
    return status;
}
