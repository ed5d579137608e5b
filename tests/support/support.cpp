// Shared test fakes are added beside this file; it keeps the support library
// non-empty while there are none.
namespace qf::test {}
