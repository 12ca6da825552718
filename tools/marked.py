"""marked: a document's part between a pair of markers, which a tool of the
tree writes from what it measured or from the platform table."""


def replaced(text, begin, end, lines):
    """text with the part between the markers begin and end made lines;
    None where either marker is missing."""
    if begin not in text or end not in text:
        return None
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    return head + begin + "\n" + "\n".join(lines) + "\n" + end + tail
