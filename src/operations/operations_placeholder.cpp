// Replaced by the operations sources.
