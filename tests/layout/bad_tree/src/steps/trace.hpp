// a header of the steps
