"""The velmora product family: the report server package and its helpers."""
