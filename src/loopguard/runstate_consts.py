"""Controller mode codes of the host's distributed control system.

``MODE`` samples sent by the host carry one of these codes per sample. Codes listed in
``MODE_AUTO`` mean automatic operation, codes in ``MODE_CAS`` cascade operation; both count as
the controller being in automatic. Any other code is manual. A host with a different coding
replaces this module with its own (two lists of numbers).
"""

MODE_AUTO = [1]
MODE_CAS = [2]
