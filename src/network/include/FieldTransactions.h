// Field reads and writes inside transactions. A field is addressed on every
// computer by a registered container, a path of child indices from it and
// the field's name in the node at the end of the path.
#pragma once

#include <Inventor/SbString.h>
#include <Inventor/SbVec3f.h>
#include <Inventor/lists/SbIntList.h>

class SoField;
class SoMFString;
class SoNode;
class SoSFVec3f;
class SbTransaction;

// Records that the transaction read the field. version -2 means "the value
// this computer's layer holds now" (other versions are taken the same way);
// flags 1 asks to be notified of changes and changes nothing here.
// With CVE_VERIFY_TRANSACTION_EXECUTION=0 reads are recorded, not verified.
// Otherwise (the default) the transaction is aborted on every computer when
// another computer's write to a field it read was ordered after this
// computer had applied what it read; the scheduling computer prints a line.
void transactionRead(SoField &field, int version, SbTransaction *transaction,
                     SoNode *container, const SbIntList &path, int flags);
void transactionNotifyRead(SoField &field, int version,
                           SbTransaction *transaction, SoNode *container,
                           const SbIntList &path, int flags);

// The value the field takes on every computer when the transaction commits.
void transactionWrite(SoSFVec3f &field, const SbVec3f &value,
                      SbTransaction *transaction, SoNode *container,
                      const SbIntList &path);
void transactionWrite(SoMFString &field, int start, int num,
                      const SbString *values, SbTransaction *transaction,
                      SoNode *container, const SbIntList &path);
// Any other field type, carried as the field's text in the file format.
void transactionWrite(SoField &field, const SbString &valueText,
                      SbTransaction *transaction, SoNode *container,
                      const SbIntList &path);

// This computer's view of the field: its own latest scheduled write while
// that is not yet applied here, else the field's value.
SbVec3f getCveValue(const SoSFVec3f &field, int version, int flags);
