// The wizard operation's meta-object lives in this library.
#include "ui/wizard_operation.h"
