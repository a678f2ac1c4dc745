// The program's examiner viewer. In viewing (rotate) mode the examiner viewer
// keeps mouse presses for navigation; this one lets a left press on an
// overlay control act on the control first, and rotates as usual otherwise.
#pragma once

#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>

class VelotrixViewer : public SoQtExaminerViewer {
public:
  VelotrixViewer(QWidget *parent, const char *name, SbBool embed,
                 SoQtFullViewer::BuildFlag flag, SoQtViewer::Type type);

protected:
  SbBool processSoEvent(const SoEvent *const event) override;
};
