/*
 * Builds SOAP request bodies and pairs each with the outcome expected of a decoder: a one-line
 * summary of the record it should yield, or the error text it should give. The bodies are put
 * together from plain strings by two small wrappers, so malformed markup, odd bytes and
 * hand-written namespace bindings go in untouched. A third function renders a decoded body in the
 * same summary form as the accepted outcomes, so its wording and those expected strings have to
 * change together. Both lists are built once, on first use, and then shared by reference.
 */
#include "envelope_samples.hpp"

namespace quorvel::soap::samples {

// Puts inner into the body as it stands, with no escaping, so a case can pass broken markup as
// easily as whole operations. No XML declaration is written, which lets a case set its own in
// front, as the XML 1.1 and Latin-1 ones do.
std::string Env(const std::string& inner) {
  return "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body>" + inner +
         "</soap:Body></soap:Envelope>";
}

// Makes one operation element for use inside Env; calls can be joined with + to put several
// operations in one body. The name goes into both the start and the end tag, so it must be a bare
// element name without attributes. Cases that need attributes, prefixes or mismatched tags write
// the element by hand.
std::string Op(const std::string& name, const std::string& inner) {
  // The service namespace is declared as the default, so unprefixed children such as <sql> inherit
  // it. An empty inner still gives a start and an end tag, not a self-closing one, so the
  // self-closing form has to be spelled out where a case wants it.
  return "<" + name + " xmlns=\"" + kSvcNs + "\">" + inner + "</" + name + ">";
}

// The order of the output is fixed by the tests below, not by the order of elements in the
// request: a body holding Execute and then Logout reads "Logout Execute{}". Expected strings must
// therefore list operations in this order. Field texts go in raw, so a line feed in a field is a
// line feed in the result.
std::string Describe(const SOAPBodyRequest& b) {
  std::string out;
  // The separator is chosen before s is appended, so it goes between entries and not before the
  // first or after the last: "Logout" starts the text and "Execute{}" then makes it "Logout
  // Execute{}".
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
  // The test is for presence, not content. A Login whose three fields are all empty still shows as
  // "Login{||}", which differs from no Login at all.
  if (b.Login) add("Login{" + b.Login->Udid + "|" + b.Login->Uid + "|" + b.Login->Pwd + "}");
  // An operation shown by name alone has no braces, so the case with an <sql> inside Logout
  // expects plain "Logout".
  if (b.Logout) add("Logout");
  // Execute and Query both carry just an SQL text, so the name in front is what shows that a
  // statement landed in the right record.
  if (b.Execute) add("Execute{" + b.Execute->Sql + "}");
  if (b.Query) add("Query{" + b.Query->Sql + "}");
  if (b.EndQuery) add("EndQuery");
  if (b.Fetch) add("Fetch");
  if (b.QueryRows) {
    // The number is printed even when the request gave none, so a missing maxRows, an empty one
    // and a written 0 all read as 0: an empty QueryRows becomes "QueryRows{|0}".
    add("QueryRows{" + b.QueryRows->Sql + "|" + std::to_string(b.QueryRows->MaxRows) + "}");
  }
  if (b.BeginTrans) add("BeginTrans");
  if (b.CommitTrans) add("CommitTrans");
  if (b.RollbackTrans) add("RollbackTrans");
  // The output uses the member's capital G although the element is expected with a small one:
  // <getLastErrorText> gives this entry, while <GetLastErrorText> gives "(none)".
  if (b.GetLastErrorText) add("GetLastErrorText");
  // A body without a recognised operation is still an accepted one, and the marker lets its
  // expected text be told from a string left empty by mistake.
  return out.empty() ? "(none)" : out;
}

// Bodies that must decode, each with a name, the request text and the result in the form Describe
// writes. Several hold elements that are ignored rather than refused: an operation in the wrong
// namespace, or with an unbound prefix, yields "(none)" and no error. Repeats merge field by
// field: <udid>d</udid><uid>u1</uid> followed by a second Login with <uid>u2</uid><pwd>p</pwd>
// gives "Login{d|u2|p}". A later <sql/> empties the field, but a later Execute without any <sql>
// leaves the earlier text in place.
const std::vector<Accepted>& AcceptedBodies() {
  // Take care when adding bytes as \x escapes: C++ lets such an escape run on over all hexadecimal
  // digits that follow, so a letter from a to f or a digit right after one needs the literal split
  // in two. Adjacent literals are joined before + applies, so each sum must have a std::string as
  // one of its first two operands.
  static const std::vector<Accepted> cases = {
      // The three request samples, as clients send them.
      {"login sample",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"" + kEnvNs +
           "\"><soap:Body><Login xmlns=\"" + kSvcNs +
           "\"><udid>dev-1</udid><uid>scott</uid><pwd>tiger</pwd></Login></soap:Body></soap:Envelope>",
       "Login{dev-1|scott|tiger}"},
      {"query sample, operation bound through a prefix",
       "<s:Envelope xmlns:s=\"" + kEnvNs + "\"><s:Body><q:Query xmlns:q=\"" + kSvcNs +
           "\"><q:sql>select id, name from customer where id = 1</q:sql></q:Query></s:Body>"
           "</s:Envelope>",
       "Query{select id, name from customer where id = 1}"},
      {"query rows sample",
       Env(Op("QueryRows", "<sql>select id, note from memo</sql><maxRows>0</maxRows>")),
       "QueryRows{select id, note from memo|0}"},
      {"laid out over lines, with a header before the body",
       "<?xml version='1.0'?>\n<soap:Envelope xmlns:soap='" + kEnvNs + "'>\n  <soap:Header>"
           "<Auth xmlns='" + kSvcNs + "'><Execute><sql>no</sql></Execute></Auth></soap:Header>\n"
           "  <soap:Body>\n    <Execute xmlns='" + kSvcNs + "'>\n      <sql>delete from t</sql>\n"
           "    </Execute>\n  </soap:Body>\n</soap:Envelope>\n",
       "Execute{delete from t}"},

      // Which operation elements count.
      {"operation in no namespace", Env("<Login><uid>u</uid></Login>"), "(none)"},
      {"operation inheriting the envelope namespace as default",
       "<Envelope xmlns=\"" + kEnvNs + "\"><Body><Login><uid>u</uid></Login></Body></Envelope>",
       "(none)"},
      {"operation in another namespace",
       Env("<Login xmlns=\"http://example.com/\"><uid>u</uid></Login>"), "(none)"},
      {"operation with a prefix nothing binds", Env("<q:Login><q:uid>u</q:uid></q:Login>"),
       "(none)"},
      {"operation with an empty prefix",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\" xmlns=\"" + kSvcNs +
           "\"><soap:Body><:Fetch/></soap:Body></soap:Envelope>",
       "(none)"},
      {"getLastErrorText with a lower-case g", Env(Op("getLastErrorText", "")),
       "GetLastErrorText"},
      {"GetLastErrorText with a capital G", Env(Op("GetLastErrorText", "")), "(none)"},
      {"operation names count letter case", Env(Op("login", "<uid>u</uid>")), "(none)"},
      {"self-closing operations are present with empty fields",
       Env("<Execute xmlns=\"" + kSvcNs + "\"/><Logout xmlns=\"" + kSvcNs + "\"/>"),
       "Logout Execute{}"},
      {"every operation at once",
       Env(Op("getLastErrorText", "") + Op("RollbackTrans", "") + Op("CommitTrans", "") +
           Op("BeginTrans", "") + Op("QueryRows", "<sql>r</sql><maxRows>5</maxRows>") +
           Op("Fetch", "") + Op("EndQuery", "") + Op("Query", "<sql>q</sql>") +
           Op("Execute", "<sql>e</sql>") + Op("Logout", "") +
           Op("Login", "<udid>d</udid><uid>u</uid><pwd>p</pwd>")),
       "Login{d|u|p} Logout Execute{e} Query{q} EndQuery Fetch QueryRows{r|5} BeginTrans "
       "CommitTrans RollbackTrans GetLastErrorText"},
      {"service namespace as default on the envelope",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\" xmlns=\"" + kSvcNs +
           "\"><soap:Body><Fetch/></soap:Body></soap:Envelope>",
       "Fetch"},
      {"body outside the envelope namespace",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><Body>" + Op("Fetch", "") +
           "</Body></soap:Envelope>",
       "(none)"},
      {"prefix rebound on the body to another namespace",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body xmlns:soap=\"urn:x\">" +
           Op("Fetch", "") + "</soap:Body></soap:Envelope>",
       "(none)"},
      {"a binding ends with its element",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><x:Header xmlns:x=\"" + kEnvNs +
           "\"/><x:Body>" + Op("Fetch", "") + "</x:Body></soap:Envelope>",
       "(none)"},
      {"attributes and text around the elements are ignored",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\" a=\"1\">text<soap:Body soap:b=\"2\">more" +
           "<Query xmlns=\"" + kSvcNs + "\" c=\"3\">yet more<sql d=\"4\">x</sql>tail</Query>"
           "</soap:Body>end</soap:Envelope>",
       "Query{x}"},

      // Fields match by local name in any namespace or none.
      {"fields in other namespaces and with odd prefixes",
       Env(Op("Login", "<a:udid xmlns:a=\"urn:a\">d</a:udid><uid xmlns=\"\">u</uid>"
                       "<nobody:pwd>p</nobody:pwd>")),
       "Login{d|u|p}"},
      {"fields of another operation and unknown elements are passed over",
       Env(Op("Execute", "<uid>u</uid><maxRows>x</maxRows><sql>s</sql><other><sql>no</sql></other>")),
       "Execute{s}"},
      {"fields inside an operation of no interest are passed over",
       Env(Op("Logout", "<sql>s</sql>")), "Logout"},
      {"missing fields are empty", Env(Op("QueryRows", "")), "QueryRows{|0}"},

      // maxRows.
      {"maxRows empty element", Env(Op("QueryRows", "<maxRows></maxRows>")), "QueryRows{|0}"},
      {"maxRows self-closing", Env(Op("QueryRows", "<maxRows/>")), "QueryRows{|0}"},
      {"maxRows with white space", Env(Op("QueryRows", "<maxRows> 12 </maxRows>")),
       "QueryRows{|12}"},
      {"maxRows with line ends and tabs", Env(Op("QueryRows", "<maxRows>\r\n\t42\n</maxRows>")),
       "QueryRows{|42}"},
      {"maxRows with plus sign", Env(Op("QueryRows", "<maxRows>+7</maxRows>")), "QueryRows{|7}"},
      {"maxRows smallest", Env(Op("QueryRows", "<maxRows>-2147483648</maxRows>")),
       "QueryRows{|-2147483648}"},
      {"maxRows largest", Env(Op("QueryRows", "<maxRows>2147483647</maxRows>")),
       "QueryRows{|2147483647}"},
      {"maxRows leading zeros", Env(Op("QueryRows", "<maxRows>0000000000000000009</maxRows>")),
       "QueryRows{|9}"},
      {"maxRows through a reference and CDATA",
       Env(Op("QueryRows", "<maxRows>&#x31;<![CDATA[5]]></maxRows>")), "QueryRows{|15}"},

      // Field text.
      {"CR LF and lone CR become LF", Env(Op("Execute", "<sql>a\r\nb\rc\nd</sql>")),
       "Execute{a\nb\nc\nd}"},
      {"a CR written as a reference stays", Env(Op("Execute", "<sql>a&#13;&#xD;\r\nb</sql>")),
       "Execute{a\r\r\nb}"},
      {"references and CDATA",
       Env(Op("Execute", "<sql>&lt;&gt;&amp;&apos;&quot;&#233;&#x1F600;<![CDATA[<x> & \r\n]]></sql>")),
       "Execute{<>&'\"\xC3\xA9\xF0\x9F\x98\x80<x> & \n}"},
      {"content of nested elements is passed over",
       Env(Op("Execute", "<sql>a<b>no<sql>no</sql></b>c<!-- c --><?pi x?>d</sql>")),
       "Execute{acd}"},
      {"UTF-8 text passes unchanged", Env(Op("Execute", "<sql>\xE2\x82\xAC \xC3\xBC</sql>")),
       "Execute{\xE2\x82\xAC \xC3\xBC}"},

      // Repetition.
      {"the last field wins", Env(Op("Execute", "<sql>first</sql><sql>second</sql>")),
       "Execute{second}"},
      {"a later empty field still replaces", Env(Op("Execute", "<sql>first</sql><sql/>")),
       "Execute{}"},
      {"repeated operations fill one record",
       Env(Op("Login", "<udid>d</udid><uid>u1</uid>") + Op("Login", "<uid>u2</uid><pwd>p</pwd>")),
       "Login{d|u2|p}"},
      {"repeated query fills one record",
       Env(Op("Query", "<sql>one</sql>") + Op("Query", "") + Op("Query", "<sql>two</sql>")),
       "Query{two}"},
      {"repeated bodies fill one body",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body>" + Op("Execute", "<sql>x</sql>") +
           "</soap:Body><soap:Body>" + Op("Logout", "") + Op("Execute", "") +
           "</soap:Body></soap:Envelope>",
       "Logout Execute{x}"},

      // What comes before and after the root.
      {"UTF-8 declaration in upper case",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>" + Env(Op("Fetch", "")),
       "Fetch"},
      {"byte-order mark, comments, instructions and stray text before the root",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- <soap:Envelope> --><?pi <x>?>junk < 3 &bad; "
       "</x><![CDATA[<y>]]>\xFF" + Env(Op("Fetch", "")),
       "Fetch"},
      {"bytes after the root are never read",
       Env(Op("Fetch", "")) + "\xFF\xFE<<</nope>&undefined;<!DOCTYPE x [<!ENTITY a 'b'>]>",
       "Fetch"},
      {"a self-closing root", "<Envelope xmlns=\"" + kEnvNs + "\"/>trailing garbage <", "(none)"},
      {"xml prefix is always bound",
       Env(Op("Execute", "<sql xml:lang=\"en\" xmlns:xml=\"http://www.w3.org/XML/1998/namespace\">"
                         "x</sql>")),
       "Execute{x}"},
  };
  // The list lives until the program ends, so callers may keep references to its cases. Since
  // C++11 the first call builds it under the language's own guard, even when several threads
  // arrive together.
  return cases;
}

const std::vector<Refused>& RefusedBodies() {
  // A well-formed operation, so that a case using it fails because of what surrounds it and not
  // because of the Login. It has to stand before the list, whose initialiser reads it.
  static const std::string svcLogin = Op("Login", "<uid>u</uid>");
  static const std::vector<Refused> cases = {
      {"empty body", "", "EOF"},
      {"white space only", " \r\n\t ", "EOF"},
      {"prolog without a root", "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- only -->junk", "EOF"},
      {"unterminated comment", "<!-- <soap:Envelope>", "EOF"},

      {"wrong root name", "<soap:Envelop xmlns:soap=\"" + kEnvNs + "\"/>",
       "expected element type <Envelope> but have <Envelop>"},
      {"root name letter case", "<envelope xmlns=\"" + kEnvNs + "\"/>",
       "expected element type <Envelope> but have <envelope>"},
      {"root in no namespace", "<Envelope><Body>" + svcLogin + "</Body></Envelope>",
       "expected element <Envelope> in name space http://schemas.xmlsoap.org/soap/envelope/ "
       "but have no name space"},
      {"root with a prefix nothing binds", "<soap:Envelope><soap:Body/></soap:Envelope>",
       "expected element <Envelope> in name space http://schemas.xmlsoap.org/soap/envelope/ "
       "but have no name space"},
      {"root in the SOAP 1.2 namespace",
       "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body/></e:Envelope>",
       "expected element <Envelope> in name space http://schemas.xmlsoap.org/soap/envelope/ "
       "but have http://www.w3.org/2003/05/soap-envelope"},

      {"XML 1.1", "<?xml version=\"1.1\"?>" + Env(svcLogin),
       "unsupported XML version \"1.1\": only 1.0 is accepted"},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Env(svcLogin),
       "unsupported encoding \"ISO-8859-1\": only UTF-8 is accepted"},
      {"UTF-16 named", "<?xml version='1.0' encoding='UTF-16'?>" + Env(svcLogin),
       "unsupported encoding \"UTF-16\": only UTF-8 is accepted"},
      {"malformed declaration", "<?xml version=1.0?>" + Env(svcLogin),
       "XML syntax error on line 1: malformed XML declaration"},

      // maxRows: anything but a decimal int32 fails the whole decode.
      {"maxRows fraction", Env(Op("QueryRows", "<maxRows>12.5</maxRows>")),
       "invalid maxRows value \"12.5\"", true},
      {"maxRows hexadecimal", Env(Op("QueryRows", "<maxRows>0x10</maxRows>")),
       "invalid maxRows value \"0x10\"", true},
      {"maxRows white space alone", Env(Op("QueryRows", "<maxRows> \t</maxRows>")),
       "invalid maxRows value \" \\x09\"", true},
      {"maxRows one above the range", Env(Op("QueryRows", "<maxRows>2147483648</maxRows>")),
       "invalid maxRows value \"2147483648\"", true},
      {"maxRows one below the range", Env(Op("QueryRows", "<maxRows>-2147483649</maxRows>")),
       "invalid maxRows value \"-2147483649\"", true},
      {"maxRows far out of range",
       Env(Op("QueryRows", "<maxRows>99999999999999999999999999</maxRows>")),
       "invalid maxRows value \"99999999999999999999999999\"", true},
      {"maxRows sign alone", Env(Op("QueryRows", "<maxRows>-</maxRows>")),
       "invalid maxRows value \"-\"", true},
      {"maxRows two numbers", Env(Op("QueryRows", "<maxRows>1 2</maxRows>")),
       "invalid maxRows value \"1 2\"", true},
      {"maxRows letters, before a valid one",
       Env(Op("QueryRows", "<maxRows>ten</maxRows><maxRows>10</maxRows>")),
       "invalid maxRows value \"ten\"", true},

      // XML syntax.
      {"cut off inside the envelope", Env(svcLogin).substr(0, 60),
       "XML syntax error on line 1: ", true},
      {"root never closed", "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body>",
       "XML syntax error on line 1: no element found"},
      {"mismatched tags", Env("<Login xmlns=\"" + kSvcNs + "\"></Logout>"),
       "XML syntax error on line 1: mismatched tag"},
      {"attribute without a value", Env("<Login xmlns=\"" + kSvcNs + "\" a></Login>"),
       "XML syntax error on line 1: ", true},
      {"unquoted attribute value", Env("<Login xmlns=\"" + kSvcNs + "\" a=b></Login>"),
       "XML syntax error on line 1: ", true},
      {"duplicate attribute", Env("<Login xmlns=\"" + kSvcNs + "\" a='1' a='2'></Login>"),
       "XML syntax error on line 1: duplicate attribute"},
      {"undefined entity", Env(Op("Execute", "<sql>&nbsp;</sql>")),
       "XML syntax error on line 1: undefined entity"},
      {"invalid UTF-8", Env(Op("Execute", "<sql>\xC3\x28</sql>")),
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"surrogate in UTF-8", Env(Op("Execute", "<sql>\xED\xA0\x80</sql>")),
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"control character", Env(Op("Execute", "<sql>a\x01</sql>")),
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"U+FFFE written out", Env(Op("Execute", "<sql>\xEF\xBF\xBE</sql>")),
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"control character as a reference", Env(Op("Execute", "<sql>&#1;</sql>")),
       "XML syntax error on line 1: reference to invalid character number"},
      {"NUL as a reference", Env(Op("Execute", "<sql>&#0;</sql>")),
       "XML syntax error on line 1: reference to invalid character number"},
      {"U+FFFF as a reference", Env(Op("Execute", "<sql>&#xFFFF;</sql>")),
       "XML syntax error on line 1: reference to invalid character number"},
      {"error inside a passed-over element", Env("<Header><a>&bogus;</a></Header>"),
       "XML syntax error on line 1: undefined entity"},
      {"error after a complete operation",
       "<soap:Envelope xmlns:soap=\"" + kEnvNs + "\"><soap:Body>" + Op("Logout", "") +
           "</soap:Body><</soap:Envelope>",
       "XML syntax error on line 1: ", true},
      {"line counted across the prolog and CR LF",
       "<?xml version=\"1.0\"?>\r\n<!-- one\ntwo -->\r<soap:Envelope xmlns:soap=\"" + kEnvNs +
           "\">\r\n<soap:Body>\n</soap:Envelope>",
       "XML syntax error on line 6: mismatched tag"},

      // No document type declarations, so no entity can be declared or fetched.
      {"entity expansion bomb",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
       "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>\n" +
           Env(Op("Execute", "<sql>&lol3;</sql>")),
       "XML syntax error on line 2: document type declarations are not allowed"},
      {"external entity",
       "<!DOCTYPE x [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" +
           Env(Op("Execute", "<sql>&xxe;</sql>")),
       "XML syntax error on line 1: document type declarations are not allowed"},
      {"DOCTYPE inside the root", Env("<!DOCTYPE x>"), "XML syntax error on line 1: ", true},

      // Namespace declarations that Namespaces in XML 1.0 forbids.
      {"prefix undeclared", Env("<Header xmlns:p=\"\"/>"),
       "XML syntax error on line 1: empty namespace name for prefix \"p\""},
      {"xml prefix rebound", Env("<a xmlns:xml=\"urn:x\"/>"),
       "XML syntax error on line 1: reserved prefix \"xml\""},
      {"xmlns prefix declared", Env("<a xmlns:xmlns=\"urn:x\"/>"),
       "XML syntax error on line 1: reserved prefix \"xmlns\""},
  };
  // Returned by reference under the same terms as the accepted list; the strings were copied in
  // while it was built, so no case refers back to svcLogin.
  return cases;
}

}  // namespace quorvel::soap::samples
