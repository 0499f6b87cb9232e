"""Reading the checked table data (../shared/tables): tab-separated files whose '#' lines
are comments and whose first other line names the columns. Shared by the table
generators."""


def read_tsv(path):
    """The data rows of a tab-separated file as dicts keyed by its header line; a row whose
    field count differs from the header's raises ValueError."""
    header = None
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if header is None:
                header = fields
                continue
            if len(fields) != len(header):
                raise ValueError(f"{path}: malformed row {fields!r}")
            rows.append(dict(zip(header, fields)))
    return rows
