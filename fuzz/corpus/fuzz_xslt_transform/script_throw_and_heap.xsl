<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:msxsl="urn:schemas-microsoft-com:xslt" xmlns:user="urn:fennor-fuzz-user" xmlns:more="urn:fennor-fuzz-more">
  <msxsl:script implements-prefix="user">
    function grow(s) { for (;;) s += s; }
    function fail(n) {
      throw new Error('failed at ' + n);
    }
  </msxsl:script>
  <msxsl:script language="JavaScript" implements-prefix="more">
    <![CDATA[function kinds(a, b, c) { return typeof a + (b < 2) + c; }]]>
  </msxsl:script>
  <xsl:template match="/">
    <xsl:value-of select="more:kinds(//order, count(//item), true())"/>
    <xsl:value-of select="user:fail(string(//item/@qty))"/>
    <xsl:value-of select="user:grow(string(//item))"/>
  </xsl:template>
</xsl:stylesheet>
