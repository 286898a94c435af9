"""The C++ API's typed errors with their fields: bad input is an
InvalidInputError (a ValueError), a fit that cannot run here a ResourceError
(a MemoryError), so that code catching the built-in types still catches them."""


class InvalidInputError(ValueError):
    """Bad input. `field` is the API's name of the argument or member at fault
    ("sigma2", "background_weights", "observations", ...; "" where no single
    one is); `subject`, `dimension` and `class_index` (counted from 0, None
    where unknown) say where in it; `other_field` names the option it clashes
    with ("numerics" for a product background with exact numerics)."""

    def __init__(self, message, field="", subject=None, dimension=None, class_index=None,
                 other_field=""):
        super().__init__(message)
        self.field = field
        self.subject = subject
        self.dimension = dimension
        self.class_index = class_index
        self.other_field = other_field


class ResourceError(MemoryError):
    """A fit that cannot run here. `resource` is the limit met: "memory",
    "address_space", "threads", "pattern_count", "trace_write" or "other";
    `needed` and `available` are amounts in bytes (patterns or threads for
    those resources), None where unknown; `limit` names the limit in words,
    `job` the work ("fit", "evaluation", "simulation"), `part` what alone does
    not fit ("posterior table", "posterior row"; "" for the whole); `field` is
    the option whose change would help ("keep_posterior", "threads",
    "numerics"); `threads` and `threads_that_fit` the count asked for and the
    most that fit, where known; `cause` the system's own words."""

    def __init__(self, message, resource="other", needed=None, available=None, limit="", job="",
                 part="", field="", threads=None, threads_that_fit=None, cause=""):
        super().__init__(message)
        self.resource = resource
        self.needed = needed
        self.available = available
        self.limit = limit
        self.job = job
        self.part = part
        self.field = field
        self.threads = threads
        self.threads_that_fit = threads_that_fit
        self.cause = cause
